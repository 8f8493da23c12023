#!/usr/bin/env bash
# How quickly the command stops after the interrupt key while it copies a
# large file. A file of 4 GiB (by default) with an occurrence near its start
# is made under /tmp; the command is started on it, and SIGINT (what the
# terminal sends for the interrupt key) is sent at a few points of its copy.
# For each, the time from the key to the end of the process is printed, with
# how much of the work file had been written. A measurement only.
#
#   bench/stop_latency.sh [path/to/zt] [file size in MiB]
set -euo pipefail

zt=${1:-$(dirname "$0")/../build/zt}
size_mib=${2:-4096}
zt=$(realpath "$zt")
[[ -x $zt ]] || { echo "no command at $zt (build first)" >&2; exit 2; }

work=$(mktemp -d /tmp/zt-stop.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Text without the search string after it, written out for real (no holes),
# so that the copy reads and writes every byte.
printf 'head OLD head\n' >big.txt
{ yes 'the quick brown fox jumps over the lazy dog 0123456789' || true; } |
  head -c $((size_mib * 1048576 - 14)) >>big.txt
sync big.txt
inode=$(stat -c %i big.txt)
bytes=$(stat -c %s big.txt)
echo "file: $bytes bytes under $work"

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }

# Seconds after the work file appears at which the key is pressed.
for delay in 0.2 1 3 6; do
  rm -f _*.*
  "$zt" OLD NEW big.txt >out.txt &
  pid=$!
  until compgen -G '_*.AAA' >/dev/null; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.005
  done
  sleep "$delay"
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    echo "key after ${delay}s: the copy had already ended"
    continue
  fi
  written=$(stat -c %s _*.AAA 2>/dev/null || echo 0)
  t0=$(now_us)
  kill -INT "$pid"
  status=0
  wait "$pid" || status=$?
  t1=$(now_us)
  left=$(compgen -G '_*.*' || true)
  same=no
  [[ $(stat -c %i big.txt) == "$inode" && $(stat -c %s big.txt) == "$bytes" ]] && same=yes
  printf 'key after %4ss: stopped in %8.1f ms (work file had %6d MiB; exit %d; file unchanged: %s; left over: %s)\n' \
    "$delay" "$(((t1 - t0) / 100))e-1" $((written / 1048576)) "$status" "$same" "${left:-none}"
done
