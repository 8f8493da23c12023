#!/usr/bin/env bash
# A real run over several patterns, and a run that ends on an error, under
# valgrind: no leaks and no memory errors; the same for zt-preview's diff of
# those files. $1 is the built command, $2 the built preview.
set -euo pipefail
zt=$1 preview=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir sub
for i in $(seq 1 20); do
  for _ in $(seq 1 $((i * 50))); do printf 'alpha beta alpha\n'; done > "f$i.txt"
done
printf 'no match\n' > n.txt
printf 'alpha' > sub/g.dat
printf 'alpha' > .hidden
check=(valgrind -q --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all --error-exitcode=99)

status=0
"${check[@]}" "$preview" alpha $'\x04' '*.txt' 'sub/*' 'nothing*' '.h*' > preview.diff || status=$?
if ((status != 0)); then echo "preview: status $status"; exit 1; fi
status=0
"${check[@]}" "$preview" "$(printf 'a%.0s' $(seq 1 300))" x n.txt 2> /dev/null || status=$?
if ((status != 2)); then echo "preview of a too-long string: status $status"; exit 1; fi

status=0
"${check[@]}" "$zt" alpha OMEGA '*.txt' 'sub/*' 'nothing*' '.h*' > /dev/null || status=$?
if ((status != 0)); then echo "multi-pattern run: status $status"; exit 1; fi
if grep -q alpha f*.txt sub/g.dat .hidden; then echo "an occurrence was left"; exit 1; fi

# An argument that is too long ends the run on an error line: status 1, and
# nothing from valgrind.
status=0
"${check[@]}" "$zt" "$(printf 'a%.0s' $(seq 1 300))" x n.txt > /dev/null || status=$?
if ((status != 1)); then echo "too-long run: status $status"; exit 1; fi
echo "valgrind: no leaks or errors"
