"""Images, loop devices, mounts and file system checks for the power-loss test."""

import contextlib
import os
import shutil
import subprocess
import time

# Big enough for the fixture and the run's work files; xfs refuses anything under 300 MiB. A
# btrfs short of space commits its whole transaction at a sync, where one with room writes
# only its log, as a real disk's would: the log is what a crash after the exit replays.
IMAGE_MIB = {"ext4": 128, "xfs": 300, "btrfs": 256}

# Without discards at mkfs: the starting image is made before anything is logged anyway.
MKFS = {
    "ext4": ["mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "nodiscard"],
    "xfs": ["mkfs.xfs", "-q", "-f", "-K"],
    "btrfs": ["mkfs.btrfs", "-q", "-f", "-K"],
}

# The read-only checks after a crash state was mounted (its journal or log replayed) and
# unmounted again.
FSCK = {
    "ext4": ["e2fsck", "-f", "-n"],
    "xfs": ["xfs_repair", "-n"],
    "btrfs": ["btrfs", "check", "--readonly"],
}

# Every crash state of one file system has the same UUID; xfs refuses a second mount of one
# unless told not to care.
MOUNT_OPTIONS = {"ext4": [], "xfs": ["-o", "nouuid"], "btrfs": []}


def run(args, **kwargs):
    """Runs a tool, raising with its output when it fails."""
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))}: status {done.returncode}: "
                           f"{done.stdout.strip()} {done.stderr.strip()}")
    return done.stdout


def make_image(fs, path):
    with open(path, "wb") as image:
        image.truncate(IMAGE_MIB[fs] << 20)
    run(MKFS[fs] + [path])


def copy_image(source, target):
    # Sparse: the images are mostly holes, and a crash state is one copy each.
    run(["cp", "--sparse=always", "--reflink=auto", source, target])


@contextlib.contextmanager
def loop_device(path):
    device = run(["losetup", "--find", "--show", path]).strip()
    try:
        yield device
    finally:
        run(["losetup", "--detach", device])
        # A device still open somewhere (a file system just unmounted may hold it a moment) is
        # only marked to go; its file stays open until then, and that keeps a FUSE mount busy.
        wait_for(lambda: not os.path.exists(f"/sys/block/{os.path.basename(device)}/loop"))


def wait_for(done, seconds=10):
    """Polls done until it holds or seconds have passed; what it says last."""
    deadline = time.monotonic() + seconds
    while not done() and time.monotonic() < deadline:
        time.sleep(0.02)
    return done()


def mount(fs, device, mountpoint):
    run(["mount", "-t", fs] + MOUNT_OPTIONS[fs] + [device, mountpoint])


def unmount(mountpoint):
    # Busy for a moment at most: whatever held it (a loop device going away) lets go soon.
    for _ in range(50):
        done = subprocess.run(["umount", mountpoint], capture_output=True, text=True)
        if done.returncode == 0 or "busy" not in done.stderr:
            break
        time.sleep(0.1)
    if done.returncode != 0:
        raise RuntimeError(f"umount {mountpoint}: {done.stderr.strip()}")


@contextlib.contextmanager
def mounted(fs, path, mountpoint):
    """The file system of the image at path, mounted at mountpoint through a loop device."""
    with loop_device(path) as device:
        mount(fs, device, mountpoint)
        try:
            yield device
        finally:
            unmount(mountpoint)


def fsck(fs, device):
    """The read-only check's complaint, or None when it found nothing wrong."""
    done = subprocess.run(FSCK[fs] + [device], capture_output=True, text=True)
    if done.returncode == 0:
        return None
    return f"{FSCK[fs][0]} status {done.returncode}: {(done.stdout + done.stderr).strip()[-400:]}"


def skip_reason(fs):
    """Why this machine cannot run the test on fs, or None."""
    if os.geteuid() != 0:
        return "needs root (mount, loop devices, FUSE)"
    for device in ("/dev/fuse", "/dev/loop-control"):
        if not os.path.exists(device):
            return f"{device} is missing"
    with open("/proc/filesystems") as known:
        if fs not in known.read().split():
            return f"the kernel has no {fs}"
    for tool in ("losetup", "mount", "umount", "cp", MKFS[fs][0], FSCK[fs][0]):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    # Where loop devices cannot be set up (a container without them), this finds none.
    if subprocess.run(["losetup", "--find"], capture_output=True).returncode != 0:
        return "no free loop device"
    return None
