#!/usr/bin/env python3
"""A program that saves the file by rename during zt's swap never loses its save silently.

  saver_test.py --zt build/zt --saver build/tests/zt_saver WINDOW

Round after round, a fresh file holds OLD and zt replaces OLD by NEW in it, while another
program (zt_saver, an editor's save: the new content written beside the file, then renamed onto
its name) saves content that holds no OLD at a moment of the swap: at the first of zt's
generated names to appear (the work file's name, linked as the swap begins), after a delay that
the rounds sweep. After each round either the file's name holds the save, or zt printed that
the file was changed by another program. A round where neither holds lost the save without a
word; one where the save is at no name at all lost it, said or not. Either fails the test,
which prints how many of how many, by window (the save made before zt's rename or exchange onto
the file's name, or after it) and by what zt had last done to the directory when the save came.

WINDOW picks the delays. Measured first: when zt renames onto the file's name, changes the
directory last and exits, in rounds that only watch; then the crossover, the delay up to which
a save still lands before zt's rename (a save takes some microseconds itself, and slows zt's
steps, so that it is far shorter than the watched rename), in rounds that save.
  before  from 0 to 1.5 times the crossover: most saves land before the rename or exchange,
          the rest just after it
  after   half of the rounds around the crossover (half to 1.5 times it), where saves land
          just after the rename and meet the check that follows it; a quarter from there over
          the rest of the swap (the removal of the old content's name); a quarter from there
          to zt's exit (the directory's sync, the last lines)
The rounds go on for ZT_SAVER_SECONDS (default 40) seconds, up to twice as long while the
case's window has been met fewer than 200 times; every round counts, those of the crossover's
measure too.

Status: 0 passed, 1 failed."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

OLD = b"OLDTEXT"
NEW = b"NEWTEXT"
NAME = "notes.txt"
BEFORE_SAVE = b"first line\n" + OLD + b" in the middle\nlast line\n"
ZT_SECONDS = 30
WATCH_ROUNDS = 40
CROSSOVER_ROUNDS = 200
# Each window the case is for must be met this often, or the case has shown nothing.
ENOUGH = 200
GENERATED = re.compile(r"_[0-9A-V]+\.[A-Z]{3}")


def save_of(n):
    """What the other program saves in round n (as zt_saver writes it)."""
    return f"saved by the other program in round {n}\n".encode()


def changed_line():
    return f"\n\nERROR: {NAME} was changed by another program while in process.\n\n".encode()


class Saver:
    """The other program, one round at a time."""

    def __init__(self, binary, directory):
        self.proc = subprocess.Popen([binary, directory, NAME], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def arm(self, n, delay_ns):
        self.proc.stdin.write(f"arm {n} {delay_ns}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if line != "armed\n":
            raise RuntimeError(f"zt_saver did not arm: {line!r}, status {self.proc.poll()}")

    def end(self):
        self.proc.stdin.write("end\n")
        self.proc.stdin.flush()
        seen = {"events": [], "trigger": None, "saved": None, "save_failed": None,
                "overflow": False}
        for line in self.proc.stdout:
            words = line.split()
            if words == ["done"]:
                return seen
            if words[0] == "event":
                seen["events"].append((int(words[1]), words[2], int(words[3]), words[4]))
            elif words[0] == "trigger":
                seen["trigger"] = int(words[1])
            elif words[0] == "saved":
                seen["saved"] = (int(words[1]), int(words[2]))
            elif words[0] == "save-failed":
                seen["save_failed"] = " ".join(words[1:])
            elif words[0] == "overflow":
                seen["overflow"] = True
        raise RuntimeError(f"zt_saver ended mid-round, status {self.proc.wait()}")

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=10)


def zt_moves_onto_name(events):
    """Indexes of the events that are zt's renames (or exchanges) onto the file's name."""
    from_generated = {c for _, k, c, n in events if k == "MOVED_FROM" and GENERATED.fullmatch(n)}
    return [i for i, (_, k, c, n) in enumerate(events)
            if k == "MOVED_TO" and n == NAME and c in from_generated]


def save_index(events):
    """Index of the other program's rename onto the name, or None."""
    cookies = {c for _, k, c, n in events if k == "MOVED_FROM" and n == NAME + ".saving"}
    for i, (_, k, c, n) in enumerate(events):
        if k == "MOVED_TO" and n == NAME and c in cookies:
            return i
    return None


def phase(events, upto):
    """What zt had last done to the directory before event `upto`: G1, G2 are its generated
    names in the order they appeared, F the file's name."""
    roles = {NAME: "F"}
    for _, k, _, n in events:
        if GENERATED.fullmatch(n) and n not in roles:
            roles[n] = f"G{len(roles)}"
    moved_from = {}
    last = "nothing"
    for _, k, c, n in events[:upto]:
        if n == NAME + ".saving":
            continue
        if k == "MOVED_FROM":
            moved_from[c] = n
        elif k == "MOVED_TO" and c in moved_from:
            last = f"move {roles.get(moved_from[c], '?')}>{roles.get(n, '?')}"
        elif k in ("CREATE", "DELETE") and n in roles:
            last = f"{k.lower()} {roles[n]}"
    return last


def clear(directory):
    for n in os.listdir(directory):
        p = os.path.join(directory, n)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.unlink(p)


def read_regular(path):
    try:
        if not os.path.isfile(path) or os.path.islink(path):
            return None
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def one_round(zt, saver, directory, n, delay_ns):
    """A round: what zt said and did, what the other program saw, and where its save is."""
    clear(directory)
    with open(os.path.join(directory, NAME), "wb") as f:
        f.write(BEFORE_SAVE)
    saver.arm(n, delay_ns)
    problems = []
    try:
        run = subprocess.run([zt, OLD.decode(), NEW.decode(), NAME], cwd=directory,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=ZT_SECONDS)
        ended = time.monotonic_ns()
        out, status = run.stdout + run.stderr, run.returncode
    except subprocess.TimeoutExpired as e:
        ended, out, status = time.monotonic_ns(), (e.stdout or b"") + (e.stderr or b""), None
        problems.append(f"zt still running after {ZT_SECONDS} s")
    seen = saver.end()
    if status is not None and status < 0:
        problems.append(f"zt ended by signal {-status}")
    elif status not in (None, 0, 1):
        problems.append(f"zt ended with status {status}")
    if seen["overflow"]:
        problems.append("the other program's event queue overflowed")
    if seen["save_failed"]:
        problems.append(f"the other program's save failed: {seen['save_failed']}")
    if delay_ns >= 0 and seen["saved"] is None and not seen["save_failed"]:
        problems.append("none of zt's generated names appeared: the moment never came")
    save = save_of(n)
    at_name = read_regular(os.path.join(directory, NAME))
    elsewhere, left = [], []
    for e in sorted(os.listdir(directory)):
        if e in (NAME, NAME + ".saving"):
            continue
        if read_regular(os.path.join(directory, e)) == save:
            elsewhere.append(e)
        if GENERATED.fullmatch(e):
            left.append(e)
    events = seen["events"]
    i_save = save_index(events)
    moves = zt_moves_onto_name(events)
    if seen["saved"] is None or i_save is None:
        window = "none"
    elif not moves or i_save < moves[0]:
        window = "before"
    else:
        window = "after"
    said = changed_line() in out
    if at_name == save:
        outcome = "kept, said" if said else "kept"
    else:
        outcome = ("reported" if said else "LOST") + (
            ", save destroyed" if not elsewhere else
            ", save under a generated name" if any(GENERATED.fullmatch(e) for e in elsewhere)
            else ", save under another name")
    if window == "none" and outcome != "kept":
        outcome = "no save made"
    trigger = seen["trigger"]
    return {
        "n": n, "delay": delay_ns, "window": window, "outcome": outcome, "said": said,
        "elsewhere": elsewhere,
        "phase": phase(events, i_save) if i_save is not None else "-",
        "at_name": at_name, "status": status, "problems": problems, "events": events,
        "trigger": trigger, "saved": seen["saved"], "out": out,
        "swap_at": events[moves[0]][0] - trigger if moves and trigger else None,
        "last_at": max((t for t, _, _, nm in events if GENERATED.fullmatch(nm)), default=None),
        "exit_at": ended - trigger if trigger else None, "left": left,
    }


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def spread(i):
    """The i-th of a sequence spread evenly over [0, 1) (the golden ratio's), so that any
    stretch of rounds covers the whole of a range."""
    return (i * (5 ** 0.5 - 1) / 2) % 1.0


def measure(zt, saver, directory):
    """When zt does what, from the work name's link: rounds that only watch give the time of
    zt's first rename onto the file's name and of its last change to the directory (medians)
    and of its exit (9 rounds in 10). Then rounds that save, with delays spread up to that
    rename, give the crossover: the delay up to which saves still come before the rename. It
    is far shorter than the watched rename, as a save takes a while itself and slows zt's
    steps down. The rounds that save are returned to count."""
    swap, last, exits = [], [], []
    for n in range(WATCH_ROUNDS):
        r = one_round(zt, saver, directory, -1 - n, -1)
        if r["problems"] or r["trigger"] is None or r["swap_at"] is None:
            raise RuntimeError(f"a round that only watches went wrong: {r['problems']}, "
                               f"events {r['events']}, zt said {r['out'][-500:]!r}")
        swap.append(r["swap_at"])
        last.append(r["last_at"] - r["trigger"])
        exits.append(r["exit_at"])
    times = {"swap": statistics.median(swap), "last": statistics.median(last),
             "exit": percentile(exits, 0.9)}
    band = (0, times["swap"])
    rounds = [dict(one_round(zt, saver, directory, n, int(spread(n) * times["swap"])), band=band)
              for n in range(CROSSOVER_ROUNDS)]
    before = [r["delay"] for r in rounds if r["window"] == "before"]
    # Twice the median: with delays spread evenly, the saves come before the rename at nearly
    # every delay up to the crossover and seldom after it; a few late ones (a racer kept from
    # its processor) move it little. No save before the rename at all: the case then sweeps
    # the first microseconds, and says how few it met.
    times["crossover"] = max(1000, 2 * statistics.median(before) if before else 0)
    return times, rounds


def bands(window, t):
    """The delays' ranges of a case, each taking an equal share of its rounds in turn."""
    c = t["crossover"]
    if window == "before":
        return [(0, 1.5 * c)]
    rest = max(1.5 * c, 1.5 * t["last"])
    return [(c / 2, 1.5 * c), (c / 2, 1.5 * c), (1.5 * c, rest), (rest, max(rest, t["exit"]))]


def delays(window, t, first):
    """Each round's delay in turn, with the range it is from."""
    i = first
    ranges = bands(window, t)
    while True:
        lo, hi = ranges[i % len(ranges)]
        yield int(lo + spread(i // len(ranges)) * (hi - lo)), (lo, hi)
        i += 1


def us(ns):
    return f"{ns / 1000:.1f} us"


def report(rounds, window):
    """The figures, and the problems that fail the case."""
    problems = []
    by_window = {}
    for r in rounds:
        by_window.setdefault(r["window"], []).append(r)
    for w in ("before", "after", "none"):
        rs = by_window.get(w, [])
        if not rs:
            continue
        lost = [r for r in rs if r["outcome"].startswith("LOST")]
        destroyed = [r for r in rs if r["outcome"] == "reported, save destroyed"]
        left = sum(bool(r["left"]) for r in rs)
        print(f"window {w}: {len(rs)} rounds, {len(lost)} lost without a word, "
              f"{len(destroyed)} destroyed though reported; {left} left a generated name "
              f"behind")
        table = {}
        for r in rs:
            key = (r["phase"], r["outcome"])
            table[key] = table.get(key, 0) + 1
        for (ph, oc), count in sorted(table.items()):
            print(f"    save after zt's {ph:<12} {oc:<36} {count:6}")
        if lost:
            problems.append(f"{len(lost)} of {len(rs)} rounds with the save {w} zt's rename "
                            f"onto the name lost it without a word")
        if destroyed:
            problems.append(f"{len(destroyed)} of {len(rs)} rounds with the save {w} zt's "
                            f"rename onto the name destroyed it, though they said so")
    print("by delay, in each range swept (that of the crossover's measure first):")
    ranges = list(dict.fromkeys(r["band"] for r in rounds))
    for lo, hi in ranges:
        parts = 4
        width = (hi - lo) / parts
        for b in range(parts):
            rs = [r for r in rounds if r["band"] == (lo, hi) and
                  min(parts - 1, int((r["delay"] - lo) / width if width else 0)) == b]
            before = sum(r["window"] == "before" for r in rs)
            lost = sum(r["outcome"].startswith("LOST") for r in rs)
            destroyed = sum(r["outcome"].endswith("destroyed") for r in rs)
            print(f"    {us(lo + b * width):>10} to {us(lo + (b + 1) * width):>10}: "
                  f"{len(rs):6} rounds, {before:6} saved before the rename, {lost:6} lost "
                  f"without a word, {destroyed:6} saves destroyed")
    met = len(by_window.get(window, []))
    if met < ENOUGH:
        problems.append(f"only {met} rounds saved {window} zt's rename onto the name (fewer "
                        f"than {ENOUGH}): the case has not shown that window")
    for r in rounds:
        for p in r["problems"]:
            problems.append(f"round {r['n']}: {p}; zt said {r['out'][-400:]!r}; the "
                            f"directory's events {r['events']}")
    shown = 0
    for r in rounds:
        if (r["outcome"].startswith("LOST") or r["outcome"].endswith("destroyed")) and shown < 3:
            shown += 1
            t0 = r["trigger"]
            under = f" ({', '.join(r['elsewhere'])})" if r["elsewhere"] else ""
            print(f"round {r['n']}, delay {us(r['delay'])}, {r['outcome']}{under}; the name holds "
                  f"{r['at_name']!r}; zt's status {r['status']}; the directory's events:")
            for t, k, c, n in r["events"]:
                print(f"    {us(t - t0):>10}  {k:<10} {c:<6} {n}")
            if r["saved"]:
                print(f"    saved from {us(r['saved'][0] - t0)} to {us(r['saved'][1] - t0)}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--zt", required=True)
    parser.add_argument("--saver", required=True)
    parser.add_argument("window", choices=["before", "after"])
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    seconds = float(os.environ.get("ZT_SAVER_SECONDS", "40"))
    root = tempfile.mkdtemp(prefix="zt-saver-")
    directory = os.path.join(root, "d")
    os.mkdir(directory)
    saver = Saver(os.path.abspath(args.saver), directory)
    try:
        zt = os.path.abspath(args.zt)
        times, rounds = measure(zt, saver, directory)
        print(f"from the work name's link: zt's rename onto the name at {us(times['swap'])}, "
              f"its last change to the directory at {us(times['last'])} (medians), its exit "
              f"by {us(times['exit'])} (9 rounds in 10); saves came before the rename up to a "
              f"delay of {us(times['crossover'])}")
        print("delays swept: " + ", ".join(
            f"{us(lo)} to {us(hi)}" for lo, hi in dict.fromkeys(bands(args.window, times))))
        start = time.monotonic()
        for n, (delay, band) in enumerate(delays(args.window, times, 0), start=len(rounds)):
            # The time given, and more (up to twice as much) while the case's window is
            # still met too seldom: a loaded machine makes fewer rounds.
            spent = time.monotonic() - start
            if spent >= 2 * seconds or (spent >= seconds and sum(
                    r["window"] == args.window for r in rounds) >= ENOUGH):
                break
            rounds.append(dict(one_round(zt, saver, directory, n, delay), band=band))
        print(f"{len(rounds)} rounds in {time.monotonic() - start:.0f} s")
        problems = report(rounds, args.window)
    finally:
        status = saver.close()
        shutil.rmtree(root, ignore_errors=True)
    if status != 0:
        problems.append(f"zt_saver ended with status {status}")
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
