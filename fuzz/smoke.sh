#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one briefly from its seed
# corpus. New inputs go to a scratch directory, not into fuzz/corpus.
#   fuzz/smoke.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
runs=${2:-20000}
cxx=$(command -v clang++-14 || command -v clang++)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DZT_FUZZ=ON -DZT_BUILD_TESTS=OFF > /dev/null
cmake --build "$build"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in command_text escapes wildcard matcher ignore; do
  mkdir -p "$scratch/$target"
  echo "fuzz: $target, $runs runs"
  "$build/fuzz/${target}_fuzz" -runs="$runs" -max_total_time=60 -artifact_prefix="$scratch/" \
    "$scratch/$target" "$PWD/fuzz/corpus/$target" 2>&1 | tail -n 2
done
