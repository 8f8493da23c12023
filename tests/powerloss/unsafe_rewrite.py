#!/usr/bin/env python3
"""unsafe_rewrite.py OLD NEW PATTERN...: replaces OLD by NEW the unsafe way, by truncating each
file and writing it again in place, a sync after every MiB. The power-loss harness must see
files cut short by it; a harness that passes this has proved nothing."""

import glob
import os
import sys

CHUNK = 1 << 20


def rewrite(path, old, new):
    with open(path, "rb") as f:
        data = f.read()
    if old not in data:
        return
    data = data.replace(old, new)
    fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
    try:
        for at in range(0, len(data), CHUNK):
            os.write(fd, data[at:at + CHUNK])
            os.fsync(fd)
    finally:
        os.close(fd)


def main():
    old, new = sys.argv[1].encode(), sys.argv[2].encode()
    for pattern in sys.argv[3:]:
        for path in sorted(glob.glob(pattern)):
            if os.path.isfile(path) and not os.path.islink(path):
                rewrite(path, old, new)
    return 0


if __name__ == "__main__":
    sys.exit(main())
