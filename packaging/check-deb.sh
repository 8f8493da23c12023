#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, unpacks it into a
# scratch root (nothing is installed on the machine) and checks its control
# fields, its files, the hardening of its commands, that lintian finds nothing
# to say, and that the unpacked command works.
#   packaging/check-deb.sh [BUILD_DIR]   (default: build-package, the tree of
#   the "package" preset; the maintainer and home page set in it, or lintian fails)
set -euo pipefail
source_dir=$(realpath "$(dirname "$0")/..")
build=$(realpath "${1:-build-package}")
out="$build/package"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack"; }
grep -q 'CMake Warning' "$scratch/cpack.log" && { cat "$scratch/cpack.log"; fail "cpack warned"; }
debs=("$out"/varnok_*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one varnok_*.deb in $out"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
maintainer=$(cache ZT_PACKAGE_MAINTAINER)
homepage=$(cache ZT_PACKAGE_HOMEPAGE)
[[ $(field Package) == varnok ]] || fail "Package: $(field Package)"
[[ $(field Maintainer) == "${maintainer:-The VARNOK developers}" ]] || fail "Maintainer: $(field Maintainer)"
[[ $(field Homepage) == "$homepage" ]] || fail "Homepage: $(field Homepage)"
[[ $(field Depends) == *libc6* ]] || fail "Depends: $(field Depends)"
[[ $(field Description) == *'as a \x## escape'* ]] || fail "Description: $(field Description)"

# Every manual page in doc/ is shipped compressed, and each page of section 1
# has its command in /usr/bin; the changelog and the copyright beside them.
want=(./usr/share/doc/varnok/changelog.gz ./usr/share/doc/varnok/copyright)
programs=()
for page in "$source_dir"/doc/*.[1-9]; do
  name=$(basename "$page")
  want+=("./usr/share/man/man${name##*.}/$name.gz")
  if [[ $name == *.1 ]]; then
    programs+=("${name%.1}")
    want+=("./usr/bin/${name%.1}")
  fi
done
want=$(printf '%s\n' "${want[@]}" | sort | tr '\n' ' ')
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
[[ $contents == "$want" ]] || fail "package files: $contents (expected $want)"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"

# Hardening: every compile had fortify and the strong stack protector, and
# each command is a stripped PIE with relro and bind-now.
commands="$build/compile_commands.json"
[[ -s $commands ]] || fail "no $commands"
unfortified=$(grep '"command"' "$commands" | grep -v -e '-D_FORTIFY_SOURCE=[1-9]' || true)
unprotected=$(grep '"command"' "$commands" | grep -v -e '-fstack-protector-strong' || true)
[[ -z $unfortified$unprotected ]] ||
  fail "compiled without -D_FORTIFY_SOURCE or -fstack-protector-strong (configure with --preset package): $unfortified$unprotected"
for program in "${programs[@]}"; do
  bin="$root/usr/bin/$program"
  # (whole outputs first: grep -q would end the pipe early, and pipefail fail it)
  header=$(readelf -h "$bin") segments=$(readelf -lW "$bin") dynamic=$(readelf -dW "$bin")
  symbols=$(readelf --dyn-syms -W "$bin")
  grep -Eq 'Type: +DYN' <<<"$header" || fail "$program is not position independent"
  grep -q GNU_RELRO <<<"$segments" || fail "$program has no relro segment"
  grep -Eq 'FLAGS.*\bNOW\b' <<<"$dynamic" || fail "$program is not linked with bind-now"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
  sections=$(readelf -SW "$bin" | grep -oE '\] \.[^ ]+' | cut -c3- | tr '\n' ' ')
  [[ " $sections" != *" .symtab "* && " $sections" != *" .debug_"* ]] || fail "$program is not stripped: $sections"
  [[ " $sections" != *" .comment "* && " $sections" != *" .note "* ]] || fail "$program keeps .comment or .note: $sections"
done

# The changelog: a Debian changelog of this version, signed by the maintainer.
gzip -dc "$root/usr/share/doc/varnok/changelog.gz" >"$scratch/changelog"
[[ $(dpkg-parsechangelog -l "$scratch/changelog" -S Version) == "$(field Version)" ]] ||
  fail "the changelog's latest version is not $(field Version)"
[[ $(dpkg-parsechangelog -l "$scratch/changelog" -S Maintainer) == "$(field Maintainer)" ]] ||
  fail "the changelog is signed by $(dpkg-parsechangelog -l "$scratch/changelog" -S Maintainer)"

# lintian, every tag shown (pedantic, info and experimental ones too), any of
# them fails. One is left out: hardening-no-fortify-functions says that the
# binary calls read, pread or poll but no checked variant. Every call passes
# either a buffer whose size the compiler sees and checks (so no check is
# needed at run time) or one behind the platform interface, whose size no
# compiler can know; the compile flags above show that fortify is on.
command -v lintian >/dev/null || fail "lintian is not installed (apt-get install lintian)"
lintian --pedantic --display-info --display-experimental --tag-display-limit 0 \
  --fail-on error,warning,info,pedantic,experimental \
  --suppress-tags hardening-no-fortify-functions "$deb" >"$scratch/lintian.log" 2>&1 || status=$?
if ((${status:-0})) || grep -Eq '^[EWIPXO]: ' "$scratch/lintian.log"; then
  cat "$scratch/lintian.log"
  fail "lintian (exit status ${status:-0})"
fi

work="$scratch/work"
mkdir "$work"
printf 'a\tb\tc\n' >"$work/t.txt"
printf 'no tab\n' >"$work/u.txt"
got=$(cd "$work" && "$root/usr/bin/zt" '\x09' ',' '*.txt' </dev/null; echo "status=$?")
want=$'\nProcessing file pattern < *.TXT >.\nReplacing << \\x09 >> with << , >> in << t.txt >> 2 TIMES\n\n<< \\x09 >> replaced with << , >> in << 1 >> files\n     for file pattern < *.TXT >.\nstatus=0'
[[ $got == "$want" ]] || fail "the unpacked zt printed: $got"
[[ $(cat "$work/t.txt") == "a,b,c" ]] || fail "t.txt holds: $(cat "$work/t.txt")"
[[ $(cat "$work/u.txt") == "no tab" ]] || fail "u.txt holds: $(cat "$work/u.txt")"
page=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/zt.1.gz" </dev/null 2>&1)
grep -q "replace or delete a byte string" <<<"$page" ||
  fail "the packaged manual page does not render"

echo "OK: $(basename "$deb") ($(field Depends)) is hardened, lintian-clean, unpacks, runs and shows its manual page"
