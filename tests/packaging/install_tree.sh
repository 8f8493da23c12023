#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what lands there: the
# command and its manual page, nothing else, and an installed command that
# works.  install_tree.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "cmake --install"; }
rm -f "$prefix.log"

installed=$(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')
[[ $installed == "./bin/zt ./share/man/man1/zt.1 " ]] || fail "installed files are: $installed"
[[ -x $prefix/bin/zt ]] || fail "bin/zt is not executable"
cmp -s "$source/doc/zt.1" "$prefix/share/man/man1/zt.1" || fail "the installed manual page differs from doc/zt.1"

work=$prefix/work
mkdir "$work"
printf 'one two one\n' >"$work/a.txt"
printf 'nothing\n' >"$work/b.txt"
out=$(cd "$work" && "$prefix/bin/zt" one 1 '*.txt' </dev/null; echo "status=$?")
want=$'\nProcessing file pattern < *.TXT >.\nReplacing << one >> with << 1 >> in << a.txt >> 2 TIMES\n\n<< one >> replaced with << 1 >> in << 1 >> files\n     for file pattern < *.TXT >.\nstatus=0'
[[ $out == "$want" ]] || fail "the installed zt printed: $out"
[[ $(cat "$work/a.txt") == "1 two 1" ]] || fail "a.txt holds: $(cat "$work/a.txt")"
[[ $(cat "$work/b.txt") == "nothing" ]] || fail "b.txt holds: $(cat "$work/b.txt")"
[[ $(cd "$work" && ls -A | tr '\n' ' ') == "a.txt b.txt " ]] || fail "left in the directory: $(ls -A "$work")"
echo "OK: $prefix/bin/zt and $prefix/share/man/man1/zt.1 installed and working"
