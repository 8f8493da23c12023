#!/usr/bin/env bash
# Builds bench/ignore_cost.cpp (with libgit2, Debian's libgit2-dev) into
# bench/work/ and, given a directory, runs it there with the arguments that
# follow:
#   bench/ignore_cost.sh [DIR [ARGS...]]
# The tree it was measured on: the whole of /usr/src/linux-source-6.12.tar.xz
# unpacked into DIR, its .gitignore files included, and `git init` there with
# nothing added.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p bench/work
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -Wall -Wextra -Isrc bench/ignore_cost.cpp src/ignore/gitignore.cpp \
  $(pkg-config --cflags --libs libgit2) -o bench/work/ignore_cost
(($#)) || exit 0
exec bench/work/ignore_cost "$@"
