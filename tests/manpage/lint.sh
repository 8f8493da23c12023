#!/usr/bin/env bash
# Lints the manual page with one formatter: lint.sh groff|mandoc|man PAGE.
# Any diagnostic fails; exit 77 (skipped) when that formatter is not installed.
set -uo pipefail
tool=$1 page=$2

need() { command -v "$1" >/dev/null 2>&1 || { echo "SKIP: $1 is not installed"; exit 77; }; }

case $tool in
  groff)
    need groff
    diag=$(groff -ww -z -man "$page" 2>&1); rc=$? ;;
  mandoc)
    need mandoc
    diag=$(mandoc -T lint -W style "$page" 2>&1); rc=$? ;;
  man)
    # Renders as a reader sees it; the page must show its main sections.
    need man
    out=$(mktemp) err=$(mktemp)
    trap 'rm -f "$out" "$err"' EXIT
    MANWIDTH=80 man -l "$page" 2>"$err" </dev/null | sed 's/.\x08//g' >"$out"; rc=${PIPESTATUS[0]}
    diag=$(cat "$err")
    for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' EXAMPLES DIAGNOSTICS BUGS; do
      grep -qx "$section" "$out" || diag+=$'\n'"section missing from the rendered page: $section"
    done ;;
  *)
    echo "unknown formatter: $tool"; exit 2 ;;
esac

if ((rc != 0)) || [[ -n $diag ]]; then
  printf '%s\n' "$diag"
  echo "FAIL: $tool (status $rc)"
  exit 1
fi
echo "OK: $tool finds nothing in $page"
