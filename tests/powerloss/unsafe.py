#!/usr/bin/env python3
"""unsafe.py WAY OLD NEW PATTERN...: replaces OLD by NEW in one of two unsafe ways, for the
power-loss harness to catch; a harness that passes them has proved nothing.

  in-place       truncates each file and writes it again, a sync after every MiB: files are
                 cut short in a crash
  unsynced-swap  writes a synced copy and renames it over the file, but never syncs the
                 directory: right after the exit a crash can still bring the old content back
"""

import glob
import os
import sys

CHUNK = 1 << 20


def write_all(fd, data, sync_each=False):
    for at in range(0, len(data), CHUNK):
        chunk = memoryview(data)[at:at + CHUNK]
        while chunk:
            chunk = chunk[os.write(fd, chunk):]
        if sync_each:
            os.fsync(fd)


def in_place(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
    try:
        write_all(fd, data, sync_each=True)
    finally:
        os.close(fd)


def unsynced_swap(path, data):
    st = os.stat(path)
    work = os.path.join(os.path.dirname(path), ".unsafe-work")
    fd = os.open(work, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        write_all(fd, data)
        os.fchown(fd, st.st_uid, st.st_gid)
        os.fchmod(fd, st.st_mode & 0o777)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(work, path)


WAYS = {"in-place": in_place, "unsynced-swap": unsynced_swap}


def main():
    way, old, new = WAYS[sys.argv[1]], sys.argv[2].encode(), sys.argv[3].encode()
    for pattern in sys.argv[4:]:
        for path in sorted(glob.glob(pattern)):
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            if old in data:
                way(path, data.replace(old, new))
    return 0


if __name__ == "__main__":
    sys.exit(main())
