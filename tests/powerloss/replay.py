"""Crash states from a recorded log, built onto copies of the starting image.

The disk model: a flush makes every write that completed before it durable. Writes that
completed since the last flush may each have reached the disk or not, in any combination
(a volatile cache writes back in any order), and one of them may have been cut short (a torn
write). A crash state is therefore: all writes up to a flush, plus a subset of the writes of
the window up to the next flush, plus at most one torn write from that window."""

import dataclasses
import os
import random

import disks

SECTOR = 4096  # a torn write keeps whole sectors of this size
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
    start: int  # every op before this one is on the disk
    kept: tuple  # ops of the window that reached it too
    torn: int  # an op of the window of which only the first half arrived, or -1
    window: Window
    kind: str

    @property
    def after_exit(self):
        return self.window.after_exit

    def describe(self):
        torn = f", op {self.torn} torn" if self.torn >= 0 else ""
        return f"{self.kind}: ops 0-{self.start - 1} + {len(self.kept)} of the window{torn}"


def crash_states(log, prefixes, subsets, torn, seed=1):
    """At every flush, then per window up to the given numbers of write prefixes, random
    subsets and torn writes (each after a prefix), in the order of the windows."""
    rng = random.Random(seed)
    states = []
    for w in log.windows:
        start, window = w.start, list(range(w.start, w.end))
        seen = set()

        def add(kind, kept, cut=-1):
            key = (tuple(kept), cut)
            if key not in seen:
                seen.add(key)
                states.append(CrashState(start, tuple(kept), cut, w, kind))

        add("flush", [])
        for k in _spread(1, len(window) - 1, prefixes):
            add("prefix", window[:k])
        for _ in range(subsets if len(window) > 1 else 0):
            add("subset", sorted(rng.sample(window, rng.randrange(1, len(window)))))
        large = [i for i in window if log.ops[i].kind == "W" and log.ops[i].length >= 2 * SECTOR]
        for i in rng.sample(large, min(torn, len(large))):
            add("torn", window[:i - start], i)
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

    def build(self, state):
        if state.start < self.applied:
            raise ValueError("crash states must come in window order")
        fd = os.open(self.base, os.O_WRONLY)
        try:
            for i in range(self.applied, state.start):
                self._apply(fd, self.log.ops[i])
        finally:
            os.close(fd)
        self.applied = state.start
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
