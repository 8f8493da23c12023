#!/usr/bin/env python3
"""Power-loss test of a run of zt on one file system.

  powerloss.py --fs ext4 --zt build/zt --daemon build/tests/zt_blocklog

Records every write, flush and discard that a real run sends to the disk, then replays crash
states onto copies of the starting image, mounts each (its journal or log replayed as at a
reboot) and checks every file of the tree: complete old or complete new bytes, mode and
owner right; in a state after the run's exit, no old content anywhere and no name beside the
tree's own; in every state, at most one work file under a name beside the tree's own. zt runs
on two trees: a few files of each kind, and many swaps in two directories (with readers and
serially; in the quick mode only the states after its exit are tried). Two deliberately
unsafe replacements go through the same harness and must be caught, an in-place rewrite
(broken files) and a swap without a directory sync (old content and its work name after the
exit), so that a pass means something.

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


@dataclasses.dataclass(frozen=True)
class Case:
    title: str
    command: list
    tree: fixture.Tree
    budget: tuple  # prefixes, subsets and torn writes per window
    linger: float = 0
    env: dict = None  # added to the command's environment
    after_exit_only: bool = False  # crash states only in the windows a crash after the exit can lose
    # Runs recorded and checked, one after the other. With readers the order of the closes,
    # syncs and file system commits differs from run to run, and so does what a crash finds.
    rounds: int = 1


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
    names_after_exit: int = 0  # names beside the tree's own in states after the exit, summed
    named_states: int = 0      # states after the exit with any
    old_until: float = float("-inf")  # the latest crash after the exit that showed old content
    writes: int = 0  # what the runs sent to the disk
    discards: int = 0
    flushes: int = 0
    examples: dict = dataclasses.field(default_factory=lambda: {
        "broken": [], "old": [], "names": [], "fsck": [], "litter": []})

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
            broken, old = fixture.check_tree(mnt, tree.entries, state.after_exit)
            work_names = fixture.leftover_work_names(mnt, tree.entries)
            # Every name the run generates is gone by its exit: after it, every name counts.
            names = fixture.names_beside(mnt, tree.entries) if state.after_exit else []
        finally:
            disks.unmount(mnt)
        # A work file has no name until its swap begins, and one swap runs at a time.
        tally.work_names += len(work_names)
        tally.most_work_names = max(tally.most_work_names, len(work_names))
        if len(work_names) > 1:
            tally.littered += 1
            tally.note("litter", state, [f"{len(work_names)} work names: {', '.join(work_names)}"])
        if names:
            tally.names_after_exit += len(names)
            tally.named_states += 1
            tally.note("names", state, [f"{len(names)} names beside the tree's own: "
                                        f"{', '.join(names)}"])
        tally.files += len(tree.entries)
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


def exercise(fs, case, daemon, workdir, tally):
    """Records one run of the case's command and checks its crash states into tally."""
    tree = case.tree
    rec = recording.record(fs, case.command, tree, workdir, daemon, case.linger, case.env)
    log = replay.read_log(rec.log)
    states = replay.crash_states(log, *case.budget, after_exit_only=case.after_exit_only)
    builder = replay.ImageBuilder(log, rec.start_image, rec.data, workdir)
    mnt = os.path.join(workdir, "mnt")
    discards = sum(op.kind == "D" for op in log.ops)
    tally.writes += len(log.ops) - discards
    tally.discards += discards
    tally.flushes += log.flushes
    try:
        for state in states:
            check_state(fs, builder.build(state), state, tree, mnt, tally)
        # Every op replayed must give the image the run left, or the log missed something.
        builder.advance(len(log.ops))
        if not filecmp.cmp(builder.base, rec.image, shallow=False):
            raise RuntimeError(f"{rec.log} does not rebuild the image the run left")
    finally:
        builder.close()


def report(fs, case, tally, seconds):
    runs = f" in {case.rounds} runs" if case.rounds > 1 else ""
    print(f"{fs}, {case.title}: {tally.writes} writes, {tally.discards} discards and "
          f"{tally.flushes} flushes recorded{runs}; "
          f"{tally.states} crash points tried, {tally.files} files checked, "
          f"broken {tally.broken}, old-after-exit {tally.old_after_exit}, "
          f"fsck errors {tally.fsck_errors}, leftover work names {tally.work_names} "
          f"(at most {tally.most_work_names} in one state), names after the exit "
          f"{tally.names_after_exit} (in {tally.named_states} states) ({seconds:.1f} s)")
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
    zt = [os.path.abspath(args.zt)]
    unsafe = [sys.executable, os.path.join(HERE, "unsafe.py")]
    mixed, swaps = fixture.mixed_tree(full), fixture.swaps_tree()
    # Readers and sync threads whatever the machine's cores, in several runs: a name left
    # after the exit shows in some runs only. Then the serial run.
    swap_runs = [Case(f"zt, many swaps, {title}", zt, swaps, QUICK, linger,
                      {"ZT_WORKERS": workers}, after_exit_only=not full, rounds=rounds)
                 for title, workers, rounds in (("with readers", "8", 6), ("serially", "1", 1))]
    runs = [Case("zt", zt, mixed, FULL if full else QUICK, linger), *swap_runs,
            Case("in-place rewrite (self-check)", unsafe + ["in-place"], mixed, SELF_CHECK),
            Case("swap without a directory sync (self-check)", unsafe + ["unsynced-swap"], mixed,
                 SELF_CHECK)]
    results = []
    for case in runs:
        began = time.monotonic()
        tally = Tally()
        for _ in range(case.rounds):
            with tempfile.TemporaryDirectory(prefix=f"zt-powerloss-{args.fs}-") as workdir:
                exercise(args.fs, case, args.daemon, workdir, tally)
        report(args.fs, case, tally, time.monotonic() - began)
        results.append((case.title, tally))
    zt_runs, (_, in_place), (_, unsynced_swap) = results[:-2], *results[-2:]
    return verdict(zt_runs, in_place, unsynced_swap)


def _states(n):
    return f"{n} crash state{'' if n == 1 else 's'}"


def verdict(zt_runs, in_place, unsynced_swap):
    """Passes when no run of zt broke anything, left old content or any name beside the tree's
    own after its exit, or more than one work name in any state, and each unsafe way was
    caught by the checks it must fail."""
    failures = [f"{title}: {_states(n)} {what}" for title, zt in zt_runs for n, what in [
        (zt.broken, "with a broken file"),
        (zt.old_after_exit, "after the exit with old content"),
        (zt.named_states, "after the exit with a name beside the tree's own"),
        (zt.fsck_errors, "that fsck complained about"),
        (zt.littered, "with more than one leftover work name")] if n]
    if in_place.broken == 0:
        failures.append("the in-place rewrite broke nothing: the harness cannot see breakage")
    if unsynced_swap.old_after_exit == 0:
        failures.append("the swap without a directory sync left no old content after its "
                        "exit: the harness cannot see it")
    if unsynced_swap.named_states == 0:
        failures.append("the swap without a directory sync left no name after its exit: the "
                        "harness cannot see one")
    print("FAIL: " + "; ".join(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
