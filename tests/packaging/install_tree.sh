#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what lands there: each
# manual page of doc/ compressed as gzip -9n makes it, the command of each
# section 1 page, the copyright and the changelog, nothing else; and an
# installed command that works. The build's install_manifest.txt, the list
# of what `cmake --install` last put on the machine (`xargs rm <` it removes
# an install), is left as it was.  install_tree.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 source=$2
prefix=$(mktemp -d)
kept=$(mktemp -d)
fail() { echo "FAIL: $*"; exit 1; }

# An install writes its manifest into the build, by a path fixed there, so a
# copy of the build would write the same file. Every file is in the one
# unnamed component, and an install of that component alone writes
# install_manifest_Unspecified.txt instead: that one is put back afterwards.
manifest=$build/install_manifest.txt
own_manifest=$build/install_manifest_Unspecified.txt
for f in "$manifest" "$own_manifest"; do
  [[ -e $f ]] && cp -p "$f" "$kept/"
done
put_back() {
  if [[ -e $kept/install_manifest_Unspecified.txt ]]; then
    cp -p "$kept/install_manifest_Unspecified.txt" "$own_manifest"
  else
    rm -f "$own_manifest"
  fi
  rm -rf "$prefix" "$kept"
}
trap put_back EXIT

cmake --install "$build" --prefix "$prefix" --component Unspecified >"$kept/log" 2>&1 ||
  { cat "$kept/log"; fail "cmake --install"; }

if [[ -e $kept/install_manifest.txt ]]; then
  cmp -s "$kept/install_manifest.txt" "$manifest" || fail "the install changed $manifest"
else
  [[ ! -e $manifest ]] || fail "the install wrote $manifest"
fi
[[ -s $own_manifest ]] || fail "the install wrote no $own_manifest"

# A gzip -9n file: no name, no time stamp (bytes 3-7 zero), best compression (byte 8 is 2).
gzip_9n() {
  [[ $(od -An -tx1 -j3 -N6 "$1" | tr -d ' \n') == 000000000002 ]] && gzip -t "$1" 2>/dev/null
}

want=(./share/doc/varnok/changelog.gz ./share/doc/varnok/copyright)
pages=0
for page in "$source"/doc/*.[1-9]; do
  name=$(basename "$page")
  target=share/man/man${name##*.}/$name.gz
  want+=("./$target")
  pages=$((pages + 1))
  gzip_9n "$prefix/$target" || fail "$target is not compressed with gzip -9n"
  gzip -dc "$prefix/$target" | cmp -s - "$page" || fail "$target differs from doc/$name"
  if [[ $name == *.1 ]]; then
    want+=("./bin/${name%.1}")
    [[ -x $prefix/bin/${name%.1} ]] || fail "bin/${name%.1} is not executable"
  fi
done
((pages > 0)) || fail "no manual page in $source/doc"
want=$(printf '%s\n' "${want[@]}" | sort | tr '\n' ' ')
installed=$(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')
[[ $installed == "$want" ]] || fail "installed files are: $installed (expected $want)"

cmp -s "$source/packaging/copyright" "$prefix/share/doc/varnok/copyright" ||
  fail "the installed copyright differs from packaging/copyright"
grep -q '^License: MIT$' "$prefix/share/doc/varnok/copyright" || fail "the copyright names no license"
gzip_9n "$prefix/share/doc/varnok/changelog.gz" || fail "changelog.gz is not compressed with gzip -9n"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $(gzip -dc "$prefix/share/doc/varnok/changelog.gz" | head -n1) == "varnok ($version) "* ]] ||
  fail "the changelog does not start with version $version: $(gzip -dc "$prefix/share/doc/varnok/changelog.gz" | head -n1)"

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
echo "OK: $installed installed and zt working"
