#!/usr/bin/env python3
"""The ignore rules of zt's `**` walk against git itself.

    differential.py --zt BUILD/zt [--rounds N] [--seed S] [--keep]

Each round makes a fresh `git init`, a random tree whose every file holds the
same marker, random .gitignore files at several depths, a random info/exclude
and a random core.excludesFile (named by `git config` in the repository, or
found at the XDG default with HOME and XDG_CONFIG_HOME pointed at a scratch
directory), and sometimes core.ignoreCase. In most rounds without it some
files are tracked (`git add -f`: more of those the rules exclude, and of those
inside excluded directories, than of the others; sometimes one as intent to
add), in an index of version 2, 3 or 4; in the others nothing is. Then
`zt MARKER OTHER '**/*'` runs from the top, and from a directory below it that
git does not exclude: the files whose bytes it changed, and the files it says
it changed, must be exactly what `git ls-files --cached --others
--exclude-standard` lists there, less the hidden paths (a component beginning
with '.'). The
changed files get the marker back before the next run. Every other round zt
runs with one worker (ZT_WORKERS=1), the others with its default readers.

N rounds from the fixed seed, then N from a seed drawn for this run (printed,
so that a failure can be replayed with --seed). A failure prints the round's
files and the difference. The rounds run in a scratch directory on /dev/shm
where there is one (TMPDIR chooses another): zt makes each changed file
durable, which a disk would make the slow part. Exit 77 (skipped) where git
is not installed.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile

FIXED_SEED = 20261224
STATS = {"files": 0, "excluded": 0, "tracked": 0, "tracked_excluded": 0}
# What every file of the tree holds, and what zt puts in its place: bytes that
# no rule, name or path of a round holds.
MARKER = b"zt-differential-marker"
OTHER = b"zt-differential-walked"

# Names of the tree: plain ones, ones that the patterns' special bytes and
# escapes are about, and some that differ only in case.
NAMES = ["a", "b", "A", "B", "ab", "aB", "ba", "x.c", "x.h", "X.C", "y.o", "main.c", "lib",
         "build", "node_modules", "src", "doc", "a.b.c", "#h", "!bang", "sp ace", "trail ",
         "st*r", "q?m", "br[a]", "back\\slash", "c1", "c2", "c9", "-", "]", "tmp~", "é"]
HIDDEN = [".hid", ".cfg"]


def random_tree(rng, root, depth=0):
    """Files and directories under `root`; the paths of the directories made."""
    dirs = []
    names = rng.sample(NAMES, rng.randint(2, 7)) + (rng.sample(HIDDEN, 1) if rng.random() < 0.2 else [])
    for name in names:
        path = os.path.join(root, name)
        if depth < 3 and rng.random() < 0.35:
            os.mkdir(path)
            dirs.append(path)
            dirs += random_tree(rng, path, depth + 1)
        else:
            with open(path, "wb") as f:
                f.write(MARKER)
    return dirs


def random_segment(rng):
    """One path component of a pattern."""
    choice = rng.random()
    if choice < 0.35:
        return rng.choice(NAMES).replace("\\", "\\\\").replace("*", "\\*").replace("?", "\\?") \
            .replace("[", "\\[")
    parts = []
    for _ in range(rng.randint(1, 3)):
        parts.append(rng.choice([
            "*", "?", "a", "b", "A", "x", ".c", ".h", "c", "[ab]", "[!a]", "[^ab]", "[a-c]",
            "[A-Z]", "[[:alpha:]]", "[[:digit:]]", "[[:upper:]]", "[[:space:]]", "[[:punct:]]",
            "[a-]", "[]a]", "[!]]", "\\*", "\\?", "\\[", "\\ ", "\\#", "\\!", "\\a", "\\B", "[X]",
            "[", "[[:nope:]]", "\\", "[[:alpha:]", "**", "ma", "in", "build", "node_modules",
            "sp ace", "trail", "é", "~"]))
    return "".join(parts)


def random_pattern(rng):
    segments = [random_segment(rng) for _ in range(rng.choice([1, 1, 1, 2, 2, 3]))]
    if len(segments) > 1 and rng.random() < 0.3:
        segments.insert(rng.randrange(len(segments) + 1), "**")
    text = "/".join(segments)
    if rng.random() < 0.2:
        text = "/" + text
    if rng.random() < 0.2:
        text += "/"
    if rng.random() < 0.25:
        text = "!" + text
    if rng.random() < 0.1:
        text = "\\!" + text.lstrip("!")
    if rng.random() < 0.1:
        text = "\\#" + text
    if rng.random() < 0.15:
        text += rng.choice([" ", "  ", "\\ ", "\\  ", "\t"])
    return text


def random_rules(rng):
    lines = []
    for _ in range(rng.randint(1, 7)):
        r = rng.random()
        if r < 0.08:
            lines.append("")
        elif r < 0.15:
            lines.append("# " + random_pattern(rng))
        else:
            lines.append(random_pattern(rng))
    ending = rng.choice(["\n", "\n", "\r\n"])
    text = ending.join(lines)
    if rng.random() < 0.8:
        text += ending
    return text


def git(args, cwd, env, check=True):
    return subprocess.run(["git"] + args, cwd=cwd, env=env, check=check,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def hidden(path):
    return any(part.startswith(".") for part in path.split("/"))


def git_view(cwd, env, cached=False):
    out = git(["ls-files", "-z", "--others", "--exclude-standard"] + (["--cached"] if cached else []),
              cwd, env).stdout
    return sorted(p for p in out.decode("utf-8", "surrogateescape").split("\0") if p and not hidden(p))


def contents(cwd):
    """Every regular file under `cwd` (links not followed, the repository's .git left out) and
    its bytes."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(cwd):
        if dirpath == cwd and ".git" in dirnames:
            dirnames.remove(".git")
        for name in filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                found[os.path.relpath(path, cwd)] = f.read()
    return found


def printed_files(out):
    """The paths of zt's lines for the files it changed."""
    head = b"Replacing << " + MARKER + b" >> with << " + OTHER + b" >> in << "
    found = []
    for line in out.split(b"\n"):
        if line.startswith(head):
            found.append(line[len(head):].rsplit(b" >> ", 1)[0].decode("utf-8", "surrogateescape"))
    return sorted(found)


def zt_view(zt, cwd, env, workers):
    """What `zt MARKER OTHER '**/*'` changes in `cwd`, as (changed, printed, problem); the
    changed files get their bytes back."""
    run_env = dict(env)
    if workers:
        run_env["ZT_WORKERS"] = workers
    before = contents(cwd)
    run = subprocess.run([zt, MARKER, OTHER, "**/*"], cwd=cwd, env=run_env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    after = contents(cwd)
    problem = None
    if run.returncode != 0:
        problem = f"zt ended with {run.returncode}: {run.stdout[-2000:]!r} {run.stderr[-2000:]!r}"
    elif set(after) != set(before):
        problem = (f"files gone: {sorted(set(before) - set(after))}, files new: "
                   f"{sorted(set(after) - set(before))}")
    changed = sorted(p for p in before if after.get(p, before[p]) != before[p])
    for rel in changed:
        if problem is None and after[rel] != before[rel].replace(MARKER, OTHER):
            problem = f"{rel!r} holds neither its bytes nor their replacement"
        with open(os.path.join(cwd, rel), "wb") as f:
            f.write(before[rel])
    return changed, printed_files(run.stdout), problem


def describe(scratch):
    lines = []
    for dirpath, dirnames, filenames in os.walk(scratch):
        dirnames.sort()
        rel = os.path.relpath(dirpath, scratch)
        if rel.startswith("repo/.git") and rel != "repo/.git/info":
            continue
        for name in sorted(filenames):
            path = os.path.normpath(os.path.join(rel, name))
            lines.append("  " + repr(path))
            if name in (".gitignore", "exclude", "ignore", "excludes"):
                with open(os.path.join(dirpath, name), "rb") as f:
                    for line in f.read().split(b"\n"):
                        lines.append("      | " + repr(line))
    return "\n".join(lines)


def one_round(rng, zt, scratch, workers):
    top = os.path.join(scratch, "repo")
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "GIT_CONFIG_NOSYSTEM": "1", "LC_ALL": "C"}
    git(["init", "-q", "--template=", top], scratch, env)
    dirs = [top] + random_tree(rng, top)
    for d in dirs:
        if d == top or rng.random() < 0.6:
            with open(os.path.join(d, ".gitignore"), "w", newline="") as f:
                f.write(random_rules(rng))
    if rng.random() < 0.7:
        os.makedirs(os.path.join(top, ".git", "info"), exist_ok=True)
        with open(os.path.join(top, ".git", "info", "exclude"), "w", newline="") as f:
            f.write(random_rules(rng))
    how = rng.choice(["config", "xdg", "home", "none"])
    rules = random_rules(rng)
    if how == "config":
        path = os.path.join(scratch, "excludes")
        with open(path, "w", newline="") as f:
            f.write(rules)
        git(["config", "core.excludesFile", path], top, env)
    elif how == "xdg":
        env["XDG_CONFIG_HOME"] = os.path.join(scratch, "xdg")
        os.makedirs(os.path.join(scratch, "xdg", "git"))
        with open(os.path.join(scratch, "xdg", "git", "ignore"), "w", newline="") as f:
            f.write(rules)
    elif how == "home":
        os.makedirs(os.path.join(home, ".config", "git"))
        with open(os.path.join(home, ".config", "git", "ignore"), "w", newline="") as f:
            f.write(rules)
    ignore_case = rng.random() < 0.25
    if ignore_case:
        git(["config", "core.ignoreCase", "true"], top, env)

    # Tracked files, where core.ignoreCase is off: with it git asks its
    # index without regard to case, which on a file system that keeps case
    # no walk can follow.
    tracked = not ignore_case and rng.random() < 0.6
    if tracked:
        every_file = [p for p in git(["ls-files", "-z", "--others"], top, env).stdout.split(b"\0") if p]
        not_excluded = set(git(["ls-files", "-z", "--others", "--exclude-standard"], top,
                               env).stdout.split(b"\0"))
        excluded = [p for p in every_file if p not in not_excluded]
        chosen = [p for p in every_file if rng.random() < (0.4 if p in excluded else 0.15)]
        add_env = dict(env, GIT_LITERAL_PATHSPECS="1")
        if chosen:
            git(["add", "-f", "--"] + chosen, top, add_env)
        version = rng.choice([2, 3, 4])
        if version == 3:
            # An intent-to-add entry has extended flags, which version 3 holds.
            rest = [p for p in every_file if p not in chosen]
            if rest:
                git(["add", "-f", "-N", "--", rng.choice(rest)], top, add_env)
        else:
            git(["update-index", "--index-version", str(version)], top, env)
        listed = git(["ls-files", "-z", "--cached"], top, env).stdout.split(b"\0")
        STATS["tracked"] += len([p for p in listed if p])
        STATS["tracked_excluded"] += len([p for p in listed if p in excluded])

    starts = [top]
    expected_top = git_view(top, env, tracked)
    # A directory below the top that git does not exclude: one that holds an
    # untracked file git lists (a tracked one may lie in an excluded
    # directory, where a typed directory, never judged, walks otherwise).
    untracked_view = git_view(top, env) if tracked else expected_top
    below = sorted({p.rsplit("/", 1)[0] for p in untracked_view if "/" in p})
    if below:
        starts.append(os.path.join(top, rng.choice(below)))
    everything = git(["ls-files", "-z", "--others"], top, env).stdout.split(b"\0")
    shown = [p for p in everything if p and not hidden(p.decode("utf-8", "surrogateescape"))]
    STATS["files"] += len(shown)
    STATS["excluded"] += len(shown) - len(untracked_view)
    for start in starts:
        expected = expected_top if start == top else git_view(start, env, tracked)
        got, printed, problem = zt_view(zt, start, env, workers)
        rel = os.path.relpath(start, top)
        where = (f"zt from {rel!r} ({how} excludes file, ZT_WORKERS={workers or 'default'}, "
                 f"{'tracked files' if tracked else 'nothing tracked'})")
        if problem:
            return f"{where}: {problem}\n{describe(scratch)}"
        if got != expected:
            return (f"{where}: files git lists and zt does not change: "
                    f"{sorted(set(expected) - set(got))}; files zt changes and git does not list: "
                    f"{sorted(set(got) - set(expected))}\n{describe(scratch)}")
        if printed != got:
            return (f"{where}: zt changed {got} but its lines name {printed}\n"
                    f"{describe(scratch)}")
    return None


def scratch_base():
    if os.environ.get("TMPDIR"):
        return None
    return "/dev/shm" if os.access("/dev/shm", os.W_OK | os.X_OK) else None


def run_rounds(seed, rounds, zt, keep):
    rng = random.Random(seed)
    for n in range(rounds):
        scratch = tempfile.mkdtemp(prefix="zt-ignore-", dir=scratch_base())
        failure = None
        try:
            failure = one_round(rng, zt, scratch, "1" if n % 2 else "")
        finally:
            if not (failure and keep):
                shutil.rmtree(scratch, ignore_errors=True)
        if failure:
            print(f"FAIL: seed {seed}, round {n}: {failure}")
            if keep:
                print(f"the round's files are kept in {scratch}")
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zt", required=True)
    parser.add_argument("--rounds", type=int, default=150)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--keep", action="store_true", help="keep a failed round's files")
    args = parser.parse_args()
    if shutil.which("git") is None:
        print("SKIP: git is not installed")
        return 77
    seeds = [args.seed] if args.seed is not None else [FIXED_SEED, random.SystemRandom().randrange(1 << 32)]
    for seed in seeds:
        print(f"seed {seed}: {args.rounds} rounds (replay: --seed {seed})", flush=True)
        if not run_rounds(seed, args.rounds, os.path.abspath(args.zt), args.keep):
            return 1
    print(f"ok: {len(seeds) * args.rounds} rounds, zt changed what git lists "
          f"({STATS['excluded']} of {STATS['files']} files excluded; {STATS['tracked']} tracked, "
          f"{STATS['tracked_excluded']} of them excluded by the rules)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
