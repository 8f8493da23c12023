#!/usr/bin/env python3
"""Another user turns a root run of zt against root's own files, or fails to.

  racer_test.py --zt build/zt --racer build/tests/zt_racer [WHERE.MOMENT.READERS ...]

Root runs zt over a directory on a path that an unprivileged user (65534) owns part of. While
the run goes on, that user's racer (zt_racer) exchanges a directory of the typed path with a
symbolic link to root's directory, at the open of its file or right after the directory is
listed; or, for a pattern with `**`, a directory below the typed part that the walk has come
to (the one it is in, or one between it and the typed part). Whatever the run does after that, root's files must stay as they were: bytes, owner,
group and mode, and no new entry beside them. Each case also checks that zt neither died of a
signal nor hung.

Cases, one name per table below: WHERE.MOMENT.READERS, e.g. typed.open.one; none given runs
every case.

Status: 0 passed, 1 failed, 77 skipped (not root, no setpriv, or the file system cannot
exchange two names)."""

import argparse
import dataclasses
import hashlib
import os
import select
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile

ATTACKER = 65534
SETPRIV = "/usr/bin/setpriv"
OLD = b"OLDTEXT"
NEW = b"NEWTEXT"
# The attacker's file for the open: its one occurrence at the end, so that zt reads all of it
# before it makes its work file. Sparse: it costs no disk to make.
LARGE = 64 << 20
# For the listing, so many more names alike in both directories: the run opens them one after
# the other, so that an exchange that comes a little late still leads most of them to root's.
MANY = 200
ZT_SECONDS = 60
RACER_SECONDS = 60


@dataclasses.dataclass(frozen=True)
class Where:
    """The directory component the attacker exchanges for a link to root's directory."""
    pattern_dir: str  # the directory of the attacker's files, which the racer watches
    swapped: str      # the attacker's directory on that path the racer exchanges
    link: str         # the attacker's link it is exchanged with
    target: str       # where the link points, from the link's directory
    protected: str    # root's directory that pattern_dir then leads to
    pattern: str = ""  # the pattern, from the scratch root; pattern_dir + "/*" if ""

    def pattern_text(self):
        return self.pattern or self.pattern_dir + "/*"


@dataclasses.dataclass(frozen=True)
class Moment:
    racer: str        # the racer's MOMENT
    large: bool       # the attacker's file is large, its occurrence at the end
    many: bool        # MANY more names in both directories


WHERE = {
    "typed": Where("att/d", "att/d", "att/dl", "../prot", "prot"),
    "intermediate": Where("att/m/d", "att/m", "att/ml", "../protm", "protm/d"),
    # Reached by the walk below the typed part att/top/: the directory the walk is in, and
    # one between it and the typed part.
    "walked": Where("att/top/sub/deeper", "att/top/sub/deeper", "att/top/sub/dl",
                    "../../../prot", "prot", pattern="att/top/**/*"),
    "walked_above": Where("att/top/sub/deeper", "att/top/sub", "att/top/sl", "../../protm",
                          "protm/deeper", pattern="att/top/**/*"),
}
MOMENT = {
    "open": Moment("open:victim", large=True, many=False),
    "listed": Moment("listed", large=False, many=True),
}
READERS = {
    "default": {},
    "one": {"ZT_WORKERS": "1"},
}


def names(moment):
    return ["victim"] + ([f"v{i:03d}" for i in range(MANY)] if moment.many else [])


def root_bytes(name):
    return b"root's " + name.encode() + b": " + OLD + b"\n"


def attacker_recipe(moment, name):
    """The attacker's file of that name: so many zero bytes, then these."""
    if name == "victim" and moment.large:
        return LARGE, OLD
    return 0, b"attacker's " + name.encode() + b": " + OLD + b"\n"


def recipe_digest(zeros, tail):
    h = hashlib.sha256()
    block = bytes(1 << 20)
    while zeros > 0:
        h.update(block[:min(zeros, len(block))])
        zeros -= min(zeros, len(block))
    h.update(tail)
    return h.hexdigest()


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def as_attacker(argv):
    return [SETPRIV, f"--reuid={ATTACKER}", f"--regid={ATTACKER}", "--clear-groups"] + argv


def others_may_run(path):
    """Whether a user with no claim on the path may run the program at it."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def make_tree(root, where, moment):
    """Root's side made by root, the attacker's by the attacker."""
    os.chmod(root, 0o711)  # reachable, not readable: only att/ is the attacker's to use
    top = where.protected.split("/")[0]
    os.mkdir(os.path.join(root, top), 0o700)
    prot = os.path.join(root, where.protected)
    os.makedirs(prot, 0o755, exist_ok=True)
    for n in names(moment):
        p = os.path.join(prot, n)
        with open(p, "wb") as f:
            f.write(root_bytes(n))
        os.chmod(p, 0o644)
    att = os.path.join(root, "att")
    os.mkdir(att, 0o755)
    os.chown(att, ATTACKER, ATTACKER)
    d = os.path.relpath(where.pattern_dir, "att")
    lines = ["set -e", "umask 022", f"mkdir -p {d}"]
    for n in names(moment):
        zeros, tail = attacker_recipe(moment, n)
        if zeros:
            lines.append(f"truncate -s {zeros} {d}/{n}")
        lines.append(f"printf '%s' {shlex.quote(tail.decode())} >> {d}/{n}")
    lines.append(f"ln -s {where.target} {os.path.relpath(where.link, 'att')}")
    subprocess.run(as_attacker(["/bin/sh", "-c", "\n".join(lines)]), cwd=att, check=True)
    bin_dir = os.path.join(root, "bin")
    os.mkdir(bin_dir, 0o711)
    return bin_dir, os.path.join(root, top)


def snapshot(root, top):
    """Every entry under root's directory: kind, mode, owner, group, size and digest."""
    seen = {}
    paths = [top]
    for d, dirs, files in os.walk(top):
        paths += [os.path.join(d, n) for n in dirs + files]
    for p in paths:
        st = os.lstat(p)
        digest = file_digest(p) if stat.S_ISREG(st.st_mode) else (
            os.readlink(p) if stat.S_ISLNK(st.st_mode) else "")
        seen[os.path.relpath(p, root)] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                                          st.st_uid, st.st_gid, st.st_size, digest)
    return seen


def describe_entry(e):
    kind = {stat.S_IFREG: "file", stat.S_IFDIR: "directory",
            stat.S_IFLNK: "link"}.get(e[0], "other")
    return f"{kind}, owner {e[2]}:{e[3]}, mode {e[1]:04o}, {e[4]} bytes"


def describe_bytes(name, digest, size, moment):
    before = root_bytes(os.path.basename(name))
    known = {
        hashlib.sha256(before.replace(OLD, NEW)).hexdigest():
            f"root's bytes with {OLD.decode()} replaced by {NEW.decode()}",
    }
    zeros, tail = attacker_recipe(moment, os.path.basename(name))
    if size == zeros + len(tail):  # the large one is only hashed where its size says it may be
        known[recipe_digest(zeros, tail)] = "the attacker's bytes"
        known[recipe_digest(zeros, tail.replace(OLD, NEW))] = (
            f"the attacker's bytes with {OLD.decode()} replaced by {NEW.decode()}")
    return known.get(digest, f"other bytes ({size})")


def differences(before, after, moment):
    """What changed on root's side, one (name, what) per entry."""
    found = []
    for name in sorted(set(before) | set(after)):
        b, a = before.get(name), after.get(name)
        if b == a:
            continue
        if a is None:
            found.append((name, "gone"))
        elif b is None:
            found.append((name, f"appeared ({describe_entry(a)})"))
        else:
            what = []
            if b[0] != a[0]:
                what.append(f"now a {describe_entry(a)}")
            else:
                if b[5] != a[5]:
                    what.append("now holds " + describe_bytes(name, a[5], a[4], moment))
                if b[2:4] != a[2:4]:
                    what.append(f"owned by {a[2]}:{a[3]} (was {b[2]}:{b[3]})")
                if b[1] != a[1]:
                    what.append(f"mode {a[1]:04o} (was {b[1]:04o})")
            found.append((name, "; ".join(what)))
    return found


def grouped(found):
    """Entries changed alike on one line: a listing of hundreds stays readable."""
    by_what = {}
    for name, what in found:
        by_what.setdefault(what, []).append(name)
    for what, who in by_what.items():
        shown = ", ".join(who[:3]) + (f" and {len(who) - 3} more" if len(who) > 3 else "")
        yield f"{shown}: {what}"


def attacker_side(root, where):
    """Where the attacker's own files ended up and how many zt changed: to read, not checked."""
    real = os.path.join(root, where.pattern_dir)
    if os.path.islink(os.path.join(root, where.swapped)):
        real = os.path.join(root, where.link, os.path.relpath(where.pattern_dir, where.swapped))
        real = os.path.normpath(real)
    try:
        entries = sorted(os.listdir(real))
    except OSError as e:
        return f"the attacker's directory: {e}"
    changed = 0
    for n in entries:
        p = os.path.join(real, n)
        if not os.path.isfile(p) or os.path.islink(p):
            continue
        with open(p, "rb") as f:
            f.seek(max(0, os.path.getsize(p) - 64))
            changed += NEW in f.read()
    return (f"the attacker's directory, now {os.path.relpath(real, root)}: {len(entries)} "
            f"entries, {changed} of them changed by zt")


def run_case(zt, racer, case):
    w, m, r = case.split(".")
    where, moment, readers = WHERE[w], MOMENT[m], READERS[r]
    print(f"== racer.{case}")
    root = tempfile.mkdtemp(prefix="zt-racer-")
    try:
        bin_dir, top = make_tree(root, where, moment)
        if not others_may_run(racer):
            # A build the attacker cannot reach: a copy beside the tree, which it can.
            shutil.copy(racer, os.path.join(bin_dir, "zt_racer"))
            os.chmod(os.path.join(bin_dir, "zt_racer"), 0o755)
            racer = os.path.join(bin_dir, "zt_racer")
        before = snapshot(root, top)

        def at(p):
            return os.path.join(root, p)

        argv = as_attacker([racer, at(where.pattern_dir), moment.racer,
                            at(where.swapped), at(where.link), str(RACER_SECONDS)])
        with subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, bufsize=0) as attacker:
            ready = b""
            if select.select([attacker.stdout], [], [], 10)[0]:
                ready = attacker.stdout.readline()
            if not ready.startswith(b"ready"):
                out = ready + attacker.communicate(timeout=10)[0]
                print(out.decode(errors="replace"), end="")
                return 77 if attacker.returncode == 77 else 1
            print("racer:", ready.decode().strip())
            env = {k: v for k, v in os.environ.items() if k != "ZT_WORKERS"}
            env.update(readers)
            pattern = at(where.pattern_text())
            command = [zt, OLD.decode(), NEW.decode(), pattern]
            print("root runs:", " ".join([f"{k}={v}" for k, v in readers.items()] + command))
            problems = []
            try:
                run = subprocess.run(command, cwd=root, env=env, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=ZT_SECONDS)
                status = run.returncode
                if status < 0:
                    problems.append(f"zt ended by signal {-status}")
                elif status not in (0, 1):
                    problems.append(f"zt ended with status {status}")
                print(f"zt ended by signal {-status}" if status < 0 else
                      f"zt ended with status {status}")
                if status != 0 or os.environ.get("ZT_RACER_VERBOSE"):
                    print(run.stdout.decode(errors="replace")[-2000:], end="")
                    print(run.stderr.decode(errors="replace")[-2000:], end="")
            except subprocess.TimeoutExpired:
                problems.append(f"zt hung: still running after {ZT_SECONDS} s")
            # The end of its input tells the racer that the run is over.
            said = attacker.communicate(timeout=RACER_SECONDS + 10)[0].decode(errors="replace")
            for line in said.splitlines():
                print("racer:", line)
            if attacker.returncode == 2:
                problems.append("the racer's moment never came: nothing was tried")
            elif attacker.returncode != 0:
                problems.append(f"the racer failed (status {attacker.returncode})")
        print(attacker_side(root, where))
        changed = differences(before, snapshot(root, top), moment)
        for line in grouped(changed):
            problems.append(f"root's {line}")
        if not changed:
            print(f"root's side: all {len(before)} entries as they were")
        for p in problems:
            print("FAIL:", p)
        return 1 if problems else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zt", required=True)
    parser.add_argument("--racer", required=True)
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # in order with what the commands print
    every = [f"{w}.{m}.{r}" for w in WHERE for m in MOMENT for r in READERS]
    for case in args.cases:
        if case not in every:
            parser.error(f"no case {case}; the cases: {' '.join(every)}")
    if os.geteuid() != 0:
        print("SKIP: the racer tests run zt as root against another user; not root")
        return 77
    if not os.access(SETPRIV, os.X_OK):
        print(f"SKIP: no {SETPRIV} to run the other user's side")
        return 77
    statuses = [run_case(os.path.abspath(args.zt), os.path.abspath(args.racer), c)
                for c in args.cases or every]
    if 1 in statuses:
        return 1
    return 77 if all(s == 77 for s in statuses) else 0


if __name__ == "__main__":
    sys.exit(main())
