#!/usr/bin/env bash
# The folders of src/ depend one way only, top to bottom: the real tree has
# no include of a folder above, and one planted in a copy is caught.
set -uo pipefail
root=$1
check="$root/tools/check-layers"
python3 "$check" "$root/src" || { echo "FAIL: src/ includes against its layers"; exit 1; }

copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r "$root/src" "$copy/"
printf '#include "preview/file_diff.h"\n' >>"$copy/src/report/errors.h"
if python3 "$check" "$copy/src" >/dev/null; then
  echo "FAIL: an include of preview/ from report/ went unnoticed"
  exit 1
fi
echo "ok: layers hold, and an upward include is caught"
