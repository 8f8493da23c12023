"""Crash states from a recorded log, built onto copies of the starting image.

The disk model: a flush makes every write that completed before it durable. Writes that
completed since the last flush may each have reached the disk or not, in any combination
(a volatile cache writes back in any order), and one of them may have been cut short (a torn
write). A crash state is therefore: all writes up to a flush, plus a subset of the writes of
the window up to the next flush, plus at most one torn write from that window."""

import dataclasses
import itertools
import os
import random

import disks

# A torn write keeps whole 4 KiB blocks: the three file systems take a block write as whole
# (a torn btrfs superblock does not mount), as a disk of 4 KiB sectors writes it.
SECTOR = 4096
ZEROS = bytes(1 << 20)


@dataclasses.dataclass(frozen=True)
class Op:
    kind: str  # "W" write, "D" discard or zeroing
    offset: int
    length: int
    data_offset: int = 0


@dataclasses.dataclass(frozen=True)
class Window:
    start: int  # first op after a flush
    end: int  # the op at which the next flush came, or the end of the log
    after_exit: bool  # a crash after the run's exit can lose any op of it
    seconds_after_exit: float  # when its closing flush came (negative: before the exit)


@dataclasses.dataclass
class Log:
    ops: list  # writes and discards, in completion order
    windows: list
    flushes: int


def read_log(path, exit_mark="exit"):
    ops, flushes, exit_time = [], [], None  # flushes: (op count, time, after the exit mark)
    with open(path) as log:
        for line in log:
            kind, *fields = line.split()
            if kind == "W":
                ops.append(Op("W", int(fields[0]), int(fields[1]), int(fields[2])))
            elif kind == "D":
                ops.append(Op("D", int(fields[0]), int(fields[1])))
            elif kind == "F":
                flushes.append((len(ops), float(fields[0]), exit_time is not None))
            elif kind == "M" and fields[0] == exit_mark:
                exit_time = float(fields[1])
    if exit_time is None:
        raise RuntimeError(f"{path} has no {exit_mark} mark")
    return Log(ops, _windows(flushes, len(ops), exit_time), len(flushes))


def _windows(flushes, total, exit_time):
    """The stretches between flushes that wrote something. A window ends after the exit when
    its closing flush came after the exit mark: a crash after the exit can then still lose
    any of its writes. The last one, closed by no flush, always does."""
    windows = []
    for start in sorted({0} | {at for at, _, _ in flushes}):
        later = [flush for flush in flushes if flush[0] > start]
        end, time, after = later[0] if later else (total, float("inf"), True)
        windows.append(Window(start, end, after, time - exit_time))
    return windows


@dataclasses.dataclass(frozen=True)
class CrashState:
    window: Window  # every op before its start is on the disk
    kept: tuple  # ops of the window that reached it too
    torn: int  # an op of the window of which only the first half arrived, or -1
    kind: str

    @property
    def after_exit(self):
        return self.window.after_exit

    def describe(self):
        torn = f", op {self.torn} torn" if self.torn >= 0 else ""
        return (f"{self.kind}: ops 0-{self.window.start - 1} + {len(self.kept)} "
                f"of the {self.window.end - self.window.start} after them{torn}")


def crash_states(log, prefixes, subsets, torn, seed=1, after_exit_only=False):
    """At every flush, then per window up to the given numbers of write prefixes, subsets and
    torn writes, in the order of the windows; after_exit_only: only in the windows that a
    crash after the exit can still lose."""
    rng = random.Random(seed)
    states = []
    for window in log.windows:
        if window.after_exit or not after_exit_only:
            states += _window_states(log, window, prefixes, subsets, torn, rng)
    return states


def _window_states(log, window, prefixes, subsets, torn, rng):
    """The window's flush state, prefixes, subsets (each one where there are no more than
    asked for, else random ones) and torn writes (each after the ops before it); no two
    alike."""
    ops = list(range(window.start, window.end))
    picks = [("flush", (), -1)]
    picks += [("prefix", tuple(ops[:k]), -1) for k in _spread(1, len(ops) - 1, prefixes)]
    if 2 ** len(ops) - 2 <= subsets:
        picks += [("subset", kept, -1) for n in range(1, len(ops))
                  for kept in itertools.combinations(ops, n)]
    else:
        picks += [("subset", tuple(sorted(rng.sample(ops, rng.randrange(1, len(ops))))), -1)
                  for _ in range(subsets)]
    large = [i for i in ops if log.ops[i].kind == "W" and log.ops[i].length >= 2 * SECTOR]
    picks += [("torn", tuple(ops[:i - window.start]), i)
              for i in sorted(rng.sample(large, min(torn, len(large))))]
    seen, states = set(), []
    for kind, kept, cut in picks:
        if (kept, cut) not in seen:
            seen.add((kept, cut))
            states.append(CrashState(window, kept, cut, kind))
    return states


def _spread(low, high, count):
    """Up to count whole numbers spread evenly over low..high."""
    if high < low or count <= 0:
        return []
    n = min(count, high - low + 1)
    return sorted({low + (high - low) * i // max(n - 1, 1) for i in range(n)})


class ImageBuilder:
    """Builds crash states in window order: a base image moves forward from flush to flush,
    and each state is a copy of the base with its window's part on top."""

    def __init__(self, log, start_image, data_path, workdir):
        self.log = log
        self.base = os.path.join(workdir, "base.img")
        self.state = os.path.join(workdir, "state.img")
        self.applied = 0
        disks.copy_image(start_image, self.base)
        self.data = os.open(data_path, os.O_RDONLY)

    def close(self):
        os.close(self.data)

    def advance(self, start):
        """Moves the base on to hold every op before start."""
        if start < self.applied:
            raise ValueError("crash states must come in window order")
        fd = os.open(self.base, os.O_WRONLY)
        try:
            for i in range(self.applied, start):
                self._apply(fd, self.log.ops[i])
        finally:
            os.close(fd)
        self.applied = start

    def build(self, state):
        self.advance(state.window.start)
        disks.copy_image(self.base, self.state)
        fd = os.open(self.state, os.O_WRONLY)
        try:
            for i in state.kept:
                self._apply(fd, self.log.ops[i])
            if state.torn >= 0:
                op = self.log.ops[state.torn]
                self._apply(fd, op, max(SECTOR, op.length // 2 // SECTOR * SECTOR))
        finally:
            os.close(fd)
        return self.state

    def _apply(self, fd, op, length=None):
        length = op.length if length is None else length
        if op.kind == "W":
            os.pwrite(fd, os.pread(self.data, length, op.data_offset), op.offset)
            return
        for at in range(0, length, len(ZEROS)):
            os.pwrite(fd, ZEROS[:min(len(ZEROS), length - at)], op.offset + at)
