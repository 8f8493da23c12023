"""Records what a run of a command sends to the disk: the fixture tree on a fresh file system,
the starting image kept aside, then the run on a loop device over the logging FUSE daemon."""

import contextlib
import dataclasses
import os
import subprocess
import time

import disks
import fixture


@dataclasses.dataclass
class Recording:
    start_image: str  # the image as it was before the run's mount
    image: str  # the image as the run left it
    log: str  # the daemon's log and the bytes of the writes
    data: str
    output: str  # what the command printed


@contextlib.contextmanager
def logging_disk(daemon, image, logdir, mountpoint):
    """image served as mountpoint/disk by the logging daemon, for as long as the block runs."""
    os.makedirs(logdir)
    os.makedirs(mountpoint)
    proc = subprocess.Popen([daemon, image, logdir, mountpoint], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    try:
        disks.wait_for(lambda: os.path.exists(os.path.join(mountpoint, "disk"))
                       or proc.poll() is not None)
        if proc.poll() is not None:
            raise RuntimeError(f"{daemon} ended at once: {proc.stdout.read()}")
        yield os.path.join(mountpoint, "disk")
    finally:
        try:
            if proc.poll() is None:
                disks.unmount(mountpoint)
        finally:
            # Never leave the daemon behind, even when its mount would not go.
            if proc.poll() is None and not disks.wait_for(lambda: proc.poll() is not None):
                proc.kill()
                subprocess.run(["umount", "--lazy", mountpoint], capture_output=True)
            proc.wait()


def mark(disk, name):
    fd = os.open(os.path.join(os.path.dirname(disk), "mark"), os.O_WRONLY)
    try:
        os.write(fd, name.encode() + b"\n")
    finally:
        os.close(fd)


def record(fs, command, tree, workdir, daemon, linger=0, env=None):
    """Runs command OLD NEW PATTERNS... in the tree (a fixture.Tree) on fs, with env added to
    its environment, and records every write, flush and discard. The exit mark goes in right after the command ends, before anything is
    unmounted: a crash state after it is what a power cut right after the exit leaves. The
    file system stays mounted for linger seconds more, doing what it does on its own."""
    image = os.path.join(workdir, "disk.img")
    start = os.path.join(workdir, "start.img")
    mnt = os.path.join(workdir, "mnt")
    os.makedirs(mnt)
    disks.make_image(fs, image)
    with disks.mounted(fs, image, mnt):
        fixture.populate(mnt, tree.entries)
    disks.copy_image(image, start)
    logdir = os.path.join(workdir, "log")
    with logging_disk(daemon, image, logdir, os.path.join(workdir, "fuse")) as disk:
        with disks.mounted(fs, disk, mnt):
            mark(disk, "run-start")
            done = subprocess.run(command + [fixture.OLD, fixture.NEW] + tree.patterns,
                                  cwd=mnt, capture_output=True, env={**os.environ, **(env or {})})
            mark(disk, "exit")
            time.sleep(linger)
        mark(disk, "unmounted")
    output = (done.stdout + done.stderr).decode(errors="replace")
    if done.returncode != 0:
        raise RuntimeError(f"{command[-1]} ended with status {done.returncode}:\n{output}")
    return Recording(start, image, os.path.join(logdir, "log"), os.path.join(logdir, "data"),
                     output)
