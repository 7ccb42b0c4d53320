#!/bin/sh
# Checks that the program exports every symbol of exports.list.
# Usage: check_exports.sh PROGRAM EXPORTS_LIST
set -eu
program=$1
list=$2
symbols=$(nm -D --defined-only -C "$program" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }')
missing=0
for name in $(sed -n 's/^ *\([A-Za-z_][A-Za-z_0-9]*\);$/\1/p' "$list") \
            "COM_CComModule::GetModulePath(char16_t**)"; do
  if ! printf '%s\n' "$symbols" | grep -qxF "$name"; then
    echo "not exported: $name"
    missing=1
  fi
done
exit $missing
