#!/usr/bin/env python3
"""The tests that run the command as a process, on a file system that cannot make a file
without a name, so that every work file is made under its name.

    run.py --daemon BUILD/tests/zt_namedfs --suite BUILD/tests/zt_e2e_tests [--jobs N]

Mounts the passthrough daemon over a scratch backing directory, checks that a file without
a name is refused there, runs each test of the suite as a process of its own (N at once)
with TMPDIR inside the mount, unmounts, and checks that no work name is left in the backing
directory.

Status: 0 passed, 1 failed, 77 skipped (no root, /dev/fuse, FUSE or fusermount3)."""

import argparse
import concurrent.futures
import errno
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77

# Tests that cannot run on this mount for reasons that have nothing to do with work files.
# Each one with the reason.
EXCLUDED = {
    "DeepWalk.SixtyThousandLevelsUnderAnAddressSpaceLimit":
        "60,000 levels of directories made, walked and removed through the daemon take minutes; "
        "what it checks, the walk's memory in depth, is the same on every file system",
}

# Tests that fail on this mount, now and then, by a fault of the command that they rightly
# catch; not run (unless --known-faults is given) until the fault is mended. Each one with
# the fault.
KNOWN_FAULTS = {}

# A generated work or backup name: "_", the process id in base 32, ".", three letters.
WORK_NAME = re.compile(r"^_[0-9A-V]+\.[A-Z]{3}$")


def skip_reason():
    if os.geteuid() != 0:
        return "needs root (a FUSE mount that the tests' other users may enter)"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    with open("/proc/filesystems") as known:
        if "fuse" not in known.read().split():
            return "the kernel has no FUSE"
    if shutil.which("fusermount3") is None:
        return "fusermount3 is not installed"
    return None


def mounted(path):
    with open("/proc/self/mountinfo") as info:
        return any(line.split()[4] == path for line in info)


def mount(daemon, backing, mountpoint, log):
    """The daemon's process once its mount is there; raises when it cannot mount."""
    process = subprocess.Popen(
        [daemon, backing, mountpoint, "-f", "-o", "allow_other"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while not mounted(mountpoint):
        if process.poll() is not None:
            raise RuntimeError(f"the daemon ended with status {process.returncode} unmounted")
        if time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise RuntimeError("the daemon did not mount within 20 s")
        time.sleep(0.05)
    return process


def unmount(process, mountpoint):
    """Unmounts and waits for the daemon; its status, or None when it had to be killed."""
    if mounted(mountpoint):
        done = subprocess.run(["fusermount3", "-u", mountpoint], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"fusermount3 -u: {done.stderr.strip()}; unmounting lazily", flush=True)
            subprocess.run(["fusermount3", "-u", "-z", mountpoint], capture_output=True)
    try:
        return process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


def unnamed_refusal(directory):
    """The errno with which `directory` refuses a file without a name, or None if it makes one."""
    try:
        fd = os.open(directory, os.O_TMPFILE | os.O_RDWR, 0o600)
    except OSError as e:
        return e.errno
    os.close(fd)
    return None


def list_tests(suite, filter_):
    """The full names of the suite's tests that the filter selects, in the suite's order."""
    listed = subprocess.run([suite, f"--gtest_filter={filter_}", "--gtest_list_tests"],
                            capture_output=True, text=True, check=True).stdout
    names, group = [], None
    for line in listed.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            group = line.split("#")[0].strip()
        else:
            names.append(group + line.split("#")[0].strip())
    return names


def run_one(suite, name, env, logs, index, timeout):
    """Runs one test in a process of its own: (name, outcome, output file, seconds)."""
    path = os.path.join(logs, f"test{index:03d}.log")
    started = time.monotonic()
    with open(path, "w") as out:
        process = subprocess.Popen([suite, f"--gtest_filter={name}"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            status = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            return name, f"killed after {timeout} s", path, timeout
    took = time.monotonic() - started
    with open(path, errors="replace") as f:
        text = f.read()
    if status == 0 and "[  SKIPPED ] 1 test" in text:
        return name, "skipped", path, took
    if status == 0 and "[  PASSED  ] 1 test" in text:
        return name, "passed", path, took
    return name, f"status {status}", path, took


def tail(path, limit=6000):
    with open(path, errors="replace") as f:
        text = f.read()
    return text if len(text) <= limit else "...\n" + text[-limit:]


def skip_message(path):
    with open(path, errors="replace") as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped") and i + 1 < len(lines):
            return lines[i + 1].strip()
    return ""


def run_suite(suite, names, jobs, tmpdir, logs, timeout):
    """Runs the tests, `jobs` at once; True when every one passed or skipped itself."""
    env = dict(os.environ, TMPDIR=tmpdir)
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run_one, suite, name, env, logs, i, timeout)
                   for i, name in enumerate(names)]
        for future in concurrent.futures.as_completed(futures):
            results.append(future.result())
    passed = [r for r in results if r[1] == "passed"]
    skipped = [r for r in results if r[1] == "skipped"]
    failed = [r for r in results if r[1] not in ("passed", "skipped")]
    slowest = sorted(results, key=lambda r: -r[3])[:5]
    print("slowest: " + ", ".join(f"{r[0]} {r[3]:.0f} s" for r in slowest))
    for name, _, path, _ in sorted(skipped):
        message = skip_message(path)
        print(f"skipped on the mount: {name}" + (f" ({message})" if message else ""))
    for name, outcome, path, _ in sorted(failed):
        print(f"--- FAILED on the mount: {name} ({outcome}); its output:\n{tail(path)}")
    for name, outcome, _, _ in sorted(failed):
        print(f"FAILED on the mount: {name} ({outcome})")
    print(f"namedfs: {len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped")
    return not failed and bool(passed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--daemon", required=True, help="the passthrough daemon (zt_namedfs)")
    parser.add_argument("--suite", required=True, help="the process tests (zt_e2e_tests)")
    parser.add_argument("--jobs", type=int, default=6, help="tests at once")
    parser.add_argument("--filter", default="*", help="a gtest filter to narrow the suite to")
    parser.add_argument("--timeout", type=int, default=600, help="seconds for one test")
    parser.add_argument("--known-faults", action="store_true",
                        help="run the tests that a known fault of the command fails too")
    parser.add_argument("--keep", action="store_true",
                        help="keep the scratch directory (backing directory and logs)")
    args = parser.parse_args()

    reason = skip_reason()
    if reason:
        print(f"SKIP: the suite on a file system without unnamed files: {reason}")
        return SKIP

    excluded = dict(EXCLUDED)
    if not args.known_faults:
        excluded.update(KNOWN_FAULTS)
    negative = ":".join(sorted(excluded))
    names = list_tests(args.suite, args.filter + (f"-{negative}" if negative else ""))

    base = tempfile.mkdtemp(prefix="zt-namedfs-")
    # The tests' other users must reach the mount.
    os.chmod(base, 0o755)
    backing = os.path.join(base, "backing")
    mountpoint = os.path.join(base, "mnt")
    logs = os.path.join(base, "logs")
    for d in (backing, mountpoint, logs):
        os.mkdir(d, 0o755)
    daemon_log = open(os.path.join(logs, "daemon.log"), "w")
    ok = False
    daemon = None
    try:
        daemon = mount(args.daemon, backing, mountpoint, daemon_log)
        refused = unnamed_refusal(mountpoint)
        if refused is None:
            print(f"FAILED: {mountpoint} makes files without a name: the test would prove nothing")
            return 1
        print(f"open(O_TMPFILE) on the mount: {errno.errorcode.get(refused, refused)}"
              f" ({os.strerror(refused)})")
        if refused not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
            print("FAILED: zt would not take that refusal for a file system without unnamed files")
            return 1
        # As /tmp: every user may make a directory of its own there.
        tmpdir = os.path.join(mountpoint, "tmp")
        os.mkdir(tmpdir)
        os.chmod(tmpdir, 0o1777)
        for name in sorted(excluded):
            kind = "known fault of zt" if name in KNOWN_FAULTS else "cannot run here"
            print(f"not run ({kind}): {name}: {excluded[name]}")
        started = time.monotonic()
        ok = run_suite(args.suite, names, args.jobs, tmpdir, logs, args.timeout)
        print(f"the {len(names)} tests took {time.monotonic() - started:.0f} s, {args.jobs} at once")
    except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
        print(f"FAILED: {e}")
    finally:
        if daemon is not None:
            status = unmount(daemon, mountpoint)
            if status != 0:
                print(f"FAILED: the daemon ended with status {status}")
                ok = False
        daemon_log.close()
        with open(os.path.join(logs, "daemon.log"), errors="replace") as f:
            said = f.read().strip()
        if said:
            print(f"the daemon said:\n{said}")
        if daemon is not None and not mounted(mountpoint):
            # Each test removes its own directory, work names and all, when it ends; a work
            # name left means a run or a test that left something outside it.
            left = []
            for root, dirs, files in os.walk(backing):
                left += [os.path.join(root, n) for n in dirs + files if WORK_NAME.match(n)]
            for path in left:
                print(f"FAILED: a work name is left: {os.path.relpath(path, backing)}")
            if left:
                ok = False
            tmp = os.path.join(backing, "tmp")
            others = os.listdir(tmp) if os.path.isdir(tmp) else []
            if others:
                print(f"left in the tests' TMPDIR: {' '.join(sorted(others))}")
            if args.keep:
                print(f"kept: {base}")
            else:
                shutil.rmtree(base, ignore_errors=True)
        else:
            print(f"left mounted, with its backing directory: {base}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
