#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, unpacks it into a
# scratch root (nothing is installed on the machine) and checks its control
# fields, its files and that the unpacked command works.
#   packaging/check-deb.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=$(realpath "${1:-build}")
out="$build/package"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
debs=("$out"/varnok_*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one varnok_*.deb in $out"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == varnok ]] || fail "Package: $(field Package)"
[[ $(field Maintainer) == "VARNOK project <varnok@invalid>" ]] || fail "Maintainer: $(field Maintainer)"
[[ $(field Depends) == *libc6* ]] || fail "Depends: $(field Depends)"
[[ -n $(field Description) ]] || fail "no Description"

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
[[ $contents == "./usr/bin/zt ./usr/share/man/man1/zt.1 " ]] || fail "package files: $contents"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
work="$scratch/work"
mkdir "$work"
printf 'a\tb\tc\n' >"$work/t.txt"
printf 'no tab\n' >"$work/u.txt"
got=$(cd "$work" && "$root/usr/bin/zt" '\x09' ',' '*.txt' </dev/null; echo "status=$?")
want=$'\nProcessing file pattern < *.TXT >.\nReplacing << \\x09 >> with << , >> in << t.txt >> 2 TIMES\n\n<< \\x09 >> replaced with << , >> in << 1 >> files\n     for file pattern < *.TXT >.\nstatus=0'
[[ $got == "$want" ]] || fail "the unpacked zt printed: $got"
[[ $(cat "$work/t.txt") == "a,b,c" ]] || fail "t.txt holds: $(cat "$work/t.txt")"
[[ $(cat "$work/u.txt") == "no tab" ]] || fail "u.txt holds: $(cat "$work/u.txt")"
MANWIDTH=80 man -l "$root/usr/share/man/man1/zt.1" </dev/null 2>&1 | grep -q 'replace or delete a byte string' ||
  fail "the packaged manual page does not render"

echo "OK: $(basename "$deb") ($(field Depends)) unpacks, runs and shows its manual page"
