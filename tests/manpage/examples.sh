#!/usr/bin/env bash
# Runs the examples of a manual page that are marked as checked, each in a
# scratch directory set up for it, with the given zt (and the zt-preview
# beside it) first on PATH, and compares what the example prints on both
# streams with the output the page shows, and the files with what the example claims.
#   examples.sh ZT PAGE
set -uo pipefail
zt=$1 page=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$(realpath "$zt")" "$scratch/bin/zt"
preview="$(dirname "$(realpath "$zt")")/zt-preview"
[[ -x $preview ]] && ln -s "$preview" "$scratch/bin/zt-preview"

# The roff escapes that the examples use, turned back into what is typed.
unroff() { sed -e 's/\\(aq/'"'"'/g' -e 's/\\(dq/"/g' -e 's/\\-/-/g' -e 's/\\e/\\/g'; }

# The example blocks: "NAME<TAB>LINE" for each line between the marker and .EE.
blocks=$(awk '
  /^\.\\" checked example: / { name = $4; next }
  name != "" && /^\.EX$/ { inside = 1; next }
  inside && /^\.EE$/ { inside = 0; name = ""; next }
  inside { print name "\t" $0 }' "$page")

setup() {
  case $1 in
    tabs)      printf 'a\tb\n' >notes.txt; printf 'x\ty\tz\n' >todo.txt ;;
    delete)    printf 'file header: one\nbody\n' >mydata.txt
               printf 'no header here\nfile header file header\n' >yourdata.txt ;;
    literal)   printf 'path C:\\x09 and\ta tab\n' >win.txt ;;
    crlf)      printf 'a,b\r\nc,d\r\n' >data.csv; printf 'x\r\n' >more.CSV ;;
    expansion) mkdir src; printf 'colour\n' >src/a.c; printf 'none\n' >src/b.c
               printf 'colour colour\n' >src/c.c ;;
    preview | dryrun)
               printf 'hello world\nhello again\n' >a.txt; printf 'nothing here\n' >b.txt
               printf 'Hello, HELLO, hello\n' >NOTES.TXT ;;
    *)         return 1 ;;
  esac
}

# What each example leaves in the files.
expected_files() {
  case $1 in
    tabs)      printf 'a   b\n' | cmp -s - notes.txt && printf 'x   y   z\n' | cmp -s - todo.txt ;;
    delete)    printf ': one\nbody\n' | cmp -s - mydata.txt &&
               printf 'no header here\n \n' | cmp -s - yourdata.txt ;;
    literal)   printf 'path C:TAB and\ta tab\n' | cmp -s - win.txt ;;
    crlf)      printf 'a,b\nc,d\n' | cmp -s - data.csv && printf 'x\n' | cmp -s - more.CSV ;;
    expansion) printf 'color\n' | cmp -s - src/a.c && printf 'none\n' | cmp -s - src/b.c &&
               printf 'color color\n' | cmp -s - src/c.c ;;
    # The preview changes nothing.
    preview | dryrun)
               printf 'hello world\nhello again\n' | cmp -s - a.txt &&
               printf 'nothing here\n' | cmp -s - b.txt &&
               printf 'Hello, HELLO, hello\n' | cmp -s - NOTES.TXT ;;
  esac
}

names=$(cut -f1 <<<"$blocks" | uniq)
[[ -n $names ]] || { echo "FAIL: no checked example found in $page"; exit 1; }
failed=0 passed=0
for name in $names; do
  lines=$(awk -F'\t' -v n="$name" '$1 == n { sub(/^[^\t]*\t/, ""); print }' <<<"$blocks" | unroff)
  command=$(head -n1 <<<"$lines")
  command=${command#\$ }
  want=$(tail -n +2 <<<"$lines")
  dir="$scratch/$name"
  mkdir "$dir"
  if ! (cd "$dir" && setup "$name"); then
    echo "FAIL: $name: no set-up for this example"; failed=$((failed + 1)); continue
  fi
  # Both streams, as a terminal shows them (zt-preview's counts are on
  # standard error).
  got=$(cd "$dir" && PATH="$scratch/bin:$PATH" bash -c "$command" </dev/null 2>&1; echo "status=$?")
  ok=1
  if [[ -n $want ]]; then
    # The page shows the output without its final line end.
    [[ $got == "$want"$'\n'"status=0" ]] || ok=0
  else
    [[ $got == *$'\n'"status=0" || $got == "status=0" ]] || ok=0
  fi
  (cd "$dir" && expected_files "$name") || { echo "FAIL: $name: the files are not as the page says"; ok=0; }
  if ((ok)); then
    echo "OK: $name: $command"; passed=$((passed + 1))
  else
    echo "FAIL: $name: $command"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") | head -40
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
