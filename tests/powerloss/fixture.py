"""The tree a recorded run changes, and the check of a crash state's copy of it."""

import dataclasses
import functools
import os
import random
import stat

OLD = b"OLD-WORDING"
NEW = b"the new, longer wording"


@dataclasses.dataclass(frozen=True)
class Tree:
    entries: list
    patterns: list  # the patterns a run is given, one per directory


@dataclasses.dataclass(frozen=True)
class Entry:
    path: str
    old: bytes
    mode: int
    uid: int
    gid: int

    @functools.cached_property
    def new(self):
        return self.old.replace(OLD, NEW)

    @property
    def changes(self):
        return OLD in self.old


def _text(rng, size, occurrences):
    """size bytes of words with OLD at occurrences places spread over it."""
    words = rng.choices([b"alpha", b"beta", b"gamma", b"delta", b"\n"], k=size // 4 + 1)
    out = bytearray(b" ".join(words)[:size])
    for i in range(occurrences):
        at = (i * size) // occurrences
        out[at:at + len(OLD)] = OLD
    return bytes(out)


def _binary(rng, size, occurrences):
    """size random bytes with OLD at occurrences places spread over it."""
    out = bytearray(rng.randbytes(size))
    for i in range(occurrences):
        at = (i * size) // occurrences
        out[at:at + len(OLD)] = OLD
    return bytes(out)


def mixed_tree(full=False):
    """A few files of each kind; the full one has a 20 MiB file and 30 more small ones."""
    return Tree(_mixed_entries(full), ["docs/*", "bin/*"])


def swaps_tree():
    """Many swaps in two directories: 30 text files of 1 to 200 KiB and a 20 MiB binary in d1,
    20 text files in d2, two in three of them changed. With readers, the run swaps each
    directory's files in quick succession while the old contents of the last ones are still
    being let go, which is where a name of the run's could outlast its exit."""
    rng = random.Random(23)
    tree = []
    for directory, count in (("d1", 30), ("d2", 20)):
        for i in range(count):
            size = rng.randint(1, 200) << 10
            tree.append(Entry(f"{directory}/text-{i:02}.txt",
                              _text(rng, size, 0 if i % 3 == 2 else 1 + i % 4),
                              (0o644, 0o640, 0o600)[i % 3], 1000 + i % 2, 1000))
    tree.append(Entry("d1/image.bin", _binary(rng, 20 << 20, 3), 0o644, 0, 0))
    return Tree(tree, ["d1/*", "d2/*"])


def _mixed_entries(full):
    rng = random.Random(11)
    big = (20 if full else 6) << 20
    many = [Entry(f"docs/many-{i:02}.txt", _text(rng, 1500, i % 3), 0o640, 1000 + i, 1000)
            for i in range(30 if full else 0)]
    return many + [
        Entry("docs/readme.txt", _text(rng, 3000, 3), 0o644, 0, 0),
        Entry("docs/notes.txt", _text(rng, 10000, 1), 0o640, 1001, 1002),
        Entry("docs/secret.txt", _text(rng, 900, 2), 0o600, 1003, 1003),
        Entry("docs/readonly.txt", _text(rng, 2000, 2), 0o444, 0, 1002),
        Entry("docs/plain.txt", _text(rng, 5000, 0), 0o644, 1001, 1001),
        Entry("docs/empty.txt", b"", 0o644, 0, 0),
        # Several MiB: its copy is many writes, so crash states fall inside it.
        Entry("docs/big.dat", _text(rng, big, 12), 0o664, 1001, 1001),
        Entry("bin/tool.sh", b"#!/bin/sh\necho " + _text(rng, 2000, 4), 0o755, 0, 1002),
        Entry("bin/only-old", OLD, 0o700, 1002, 0),
        Entry("bin/keep.bin", bytes(rng.randrange(256) for _ in range(4096)), 0o644, 0, 0),
    ]


def populate(root, fixture):
    for e in fixture:
        path = os.path.join(root, e.path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(e.old)
        os.chown(path, e.uid, e.gid)
        os.chmod(path, e.mode)


def _describe(data, e):
    if not data:
        return "is empty"
    return (f"holds {len(data)} bytes that are neither its old ({len(e.old)}) "
            f"nor its new ({len(e.new)}) content")


def _check_entry(root, e, after_exit, broken, old):
    path = os.path.join(root, e.path)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        broken.append(f"{e.path} is missing")
        return
    if not stat.S_ISREG(st.st_mode):
        broken.append(f"{e.path} is not a regular file")
        return
    with open(path, "rb") as f:
        data = f.read()
    if data == e.old and e.changes:
        if after_exit:
            old.append(f"{e.path} holds its old content")
    elif data != e.new:
        broken.append(f"{e.path} {_describe(data, e)}")
    if stat.S_IMODE(st.st_mode) != e.mode:
        broken.append(f"{e.path} has mode {stat.S_IMODE(st.st_mode):o}, not {e.mode:o}")
    if (st.st_uid, st.st_gid) != (e.uid, e.gid):
        broken.append(f"{e.path} is owned by {st.st_uid}:{st.st_gid}, not {e.uid}:{e.gid}")


def _other_names(root, fixture):
    """(path, name relative to root) of every file under root that is not one of the fixture's."""
    named = {e.path for e in fixture}
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = [d for d in subdirs if d != "lost+found"]
        for name in files:
            path = os.path.join(directory, name)
            rel = os.path.relpath(path, root)
            if rel not in named:
                yield path, rel


def _stray_old_content(root, fixture):
    """Files under other names (a backup link, say) that hold a changed file's old bytes."""
    olds = {e.old: e.path for e in fixture if e.changes}
    sizes = {len(data) for data in olds}
    found = []
    for path, rel in _other_names(root, fixture):
        if not os.path.isfile(path) or os.path.getsize(path) not in sizes:
            continue
        with open(path, "rb") as f:
            data = f.read()
        if data in olds:
            found.append(f"the old content of {olds[data]} is still in {rel}")
    return found


def leftover_work_names(root, fixture):
    """Names beside the tree's own that a run left and that are no backup: a backup holds a
    file's old bytes; anything else (empty, partial or complete new content) is a work file."""
    olds = {e.old for e in fixture}
    found = []
    for path, rel in _other_names(root, fixture):
        with open(path, "rb") as f:
            if f.read() not in olds:
                found.append(rel)
    return found


def names_beside(root, fixture):
    """Every name under root, of any kind, that is neither one of the fixture's files nor one
    of its directories (nor ext4's lost+found). Every name a run generates is gone by its
    exit, so a state after the exit holds none."""
    files = {e.path for e in fixture}
    directories = set()
    for path in files:
        while (path := os.path.dirname(path)) != "":
            directories.add(path)
    found = []
    for directory, subdirs, names in os.walk(root):
        at = os.path.relpath(directory, root)
        at = "" if at == "." else at
        if at == "":
            subdirs[:] = [d for d in subdirs if d != "lost+found"]
        for name in subdirs + names:
            rel = os.path.join(at, name)
            if rel not in files and rel not in directories:
                found.append(rel)
    return sorted(found)


def check_tree(root, fixture, after_exit):
    """(broken, old): what is wrong with the tree at root, and old content that a state after
    the run's exit must not hold."""
    broken, old = [], []
    for e in fixture:
        _check_entry(root, e, after_exit, broken, old)
    if after_exit:
        old += _stray_old_content(root, fixture)
    return broken, old
