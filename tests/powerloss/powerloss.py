#!/usr/bin/env python3
"""Power-loss test of a run of zt on one file system.

  powerloss.py --fs ext4 --zt build/zt --daemon build/tests/zt_blocklog

Records every write, flush and discard that a real run sends to the disk, then replays crash
states onto copies of the starting image, mounts each (its journal or log replayed as at a
reboot) and checks every file of the tree: complete old or complete new bytes, mode and
owner right; in a state after the run's exit, no old content anywhere; in every state, at
most one work file under a name beside the tree's own. Two deliberately
unsafe replacements go through the same harness and must be caught, an in-place rewrite
(broken files) and a swap without a directory sync (old content after the exit), so that
a pass means something.

ZT_POWERLOSS_FULL=1 tries many more crash states, of a run on a larger tree. ZT_POWERLOSS_LINGER=SECONDS waits that long
after the exit before unmounting, to see how long after it old content can still come back.

Status: 0 passed, 1 failed, 77 skipped (no root, /dev/fuse, loop devices or file system)."""

import argparse
import dataclasses
import filecmp
import os
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
import disks  # noqa: E402
import fixture  # noqa: E402
import recording  # noqa: E402
import replay  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# Per window between two flushes: write prefixes, random subsets, torn writes.
EVERY = 1 << 30
QUICK = (4, 8, 2)
FULL = (EVERY, 24, 8)
SELF_CHECK = (1, 1, 1)
SHOWN = 5  # problems printed per kind


@dataclasses.dataclass
class Tally:
    states: int = 0
    files: int = 0
    broken: int = 0
    old_after_exit: int = 0
    fsck_errors: int = 0
    work_names: int = 0       # leftover work names, summed over the states
    most_work_names: int = 0  # in any one state
    littered: int = 0         # states with more than one
    old_until: float = float("-inf")  # the latest crash after the exit that showed old content
    examples: dict = dataclasses.field(default_factory=lambda: {"broken": [], "old": [],
                                                                 "fsck": [], "litter": []})

    def note(self, kind, state, problems):
        if len(self.examples[kind]) < SHOWN:
            self.examples[kind].append(f"{state.describe()}: {'; '.join(problems[:3])}")


def check_state(fs, image, state, tree, mnt, tally):
    """Mounts one crash state like a reboot would and checks the tree in it."""
    tally.states += 1
    with disks.loop_device(image) as device:
        try:
            disks.mount(fs, device, mnt)
        except RuntimeError as e:
            tally.broken += 1
            tally.note("broken", state, [f"does not mount: {e}"])
            return
        try:
            broken, old = fixture.check_tree(mnt, tree, state.after_exit)
            work_names = fixture.leftover_work_names(mnt, tree)
        finally:
            disks.unmount(mnt)
        # A work file has no name until its swap begins, and one swap runs at a time.
        tally.work_names += len(work_names)
        tally.most_work_names = max(tally.most_work_names, len(work_names))
        if len(work_names) > 1:
            tally.littered += 1
            tally.note("litter", state, [f"{len(work_names)} work names: {', '.join(work_names)}"])
        tally.files += len(tree)
        if broken:
            tally.broken += 1
            tally.note("broken", state, broken)
        if old:
            tally.old_after_exit += 1
            tally.old_until = max(tally.old_until, state.window.seconds_after_exit)
            tally.note("old", state, old)
        complaint = disks.fsck(fs, device)
        if complaint:
            tally.fsck_errors += 1
            tally.note("fsck", state, [complaint])


def exercise(fs, command, daemon, workdir, budget, full, linger):
    """Records one run of command and checks its crash states."""
    tree = fixture.entries(full)
    rec = recording.record(fs, command, tree, workdir, daemon, linger)
    log = replay.read_log(rec.log)
    states = replay.crash_states(log, *budget)
    builder = replay.ImageBuilder(log, rec.start_image, rec.data, workdir)
    mnt = os.path.join(workdir, "mnt")
    tally = Tally()
    try:
        for state in states:
            check_state(fs, builder.build(state), state, tree, mnt, tally)
        # Every op replayed must give the image the run left, or the log missed something.
        builder.advance(len(log.ops))
        if not filecmp.cmp(builder.base, rec.image, shallow=False):
            raise RuntimeError(f"{rec.log} does not rebuild the image the run left")
    finally:
        builder.close()
    return log, tally


def report(fs, title, log, tally, seconds):
    discards = sum(op.kind == "D" for op in log.ops)
    print(f"{fs}, {title}: {len(log.ops) - discards} writes, {discards} discards and "
          f"{log.flushes} flushes recorded; "
          f"{tally.states} crash points tried, {tally.files} files checked, "
          f"broken {tally.broken}, old-after-exit {tally.old_after_exit}, "
          f"fsck errors {tally.fsck_errors}, leftover work names {tally.work_names} "
          f"(at most {tally.most_work_names} in one state) ({seconds:.1f} s)")
    if tally.old_after_exit:
        print(f"    old content came back in a crash up to {tally.old_until:.2f} s after the exit")
    for kind, lines in tally.examples.items():
        for line in lines:
            print(f"    {kind}: {line}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fs", required=True, choices=sorted(disks.MKFS))
    parser.add_argument("--zt", required=True)
    parser.add_argument("--daemon", required=True)
    args = parser.parse_args()
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    reason = disks.skip_reason(args.fs)
    if reason:
        print(f"SKIP: power-loss test on {args.fs}: {reason}")
        return 77
    full = os.environ.get("ZT_POWERLOSS_FULL") == "1"
    linger = float(os.environ.get("ZT_POWERLOSS_LINGER", "0"))
    unsafe = [sys.executable, os.path.join(HERE, "unsafe.py")]
    runs = [("zt", [os.path.abspath(args.zt)], FULL if full else QUICK, linger),
            ("in-place rewrite (self-check)", unsafe + ["in-place"], SELF_CHECK, 0),
            ("swap without a directory sync (self-check)", unsafe + ["unsynced-swap"],
             SELF_CHECK, 0)]
    results = []
    for title, command, budget, wait in runs:
        began = time.monotonic()
        with tempfile.TemporaryDirectory(prefix=f"zt-powerloss-{args.fs}-") as workdir:
            log, tally = exercise(args.fs, command, args.daemon, workdir, budget, full, wait)
        report(args.fs, title, log, tally, time.monotonic() - began)
        results.append(tally)
    return verdict(*results)


def _states(n):
    return f"{n} crash state{'' if n == 1 else 's'}"


def verdict(zt, in_place, unsynced_swap):
    """Passes when zt broke nothing, left no old content after its exit and at most one work
    name in any state, and each unsafe way was caught by the check it must fail."""
    failures = [f"{_states(n)} {what}" for n, what in [
        (zt.broken, "with a broken file"),
        (zt.old_after_exit, "after the exit with old content"),
        (zt.fsck_errors, "that fsck complained about"),
        (zt.littered, "with more than one leftover work name")] if n]
    if in_place.broken == 0:
        failures.append("the in-place rewrite broke nothing: the harness cannot see breakage")
    if unsynced_swap.old_after_exit == 0:
        failures.append("the swap without a directory sync left no old content after its "
                        "exit: the harness cannot see it")
    print("FAIL: " + "; ".join(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
