#!/usr/bin/env bash
# The example of tamrel(3) is a whole program: taken from the page as a
# reader would copy it, built against the library, and run.
#   man_example_test.sh SOURCE_DIR LIBRARY_DIR
set -euo pipefail
source=$1
libraries=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The lines between .EX and .EE, with roff's escapes for \ and - undone.
sed -n '/^\.EX$/,/^\.EE$/p' "$source/man/tamrel.3" | sed '1d;$d' |
  sed -e 's/\\e/\\/g' -e 's/\\-/-/g' >"$work/app.c"
cc -std=c11 -Wall -Wextra -Werror -I"$source/include" "$work/app.c" -o "$work/app" \
  -L"$libraries" -lmorvix -ltamrel -Wl,-rpath,"$libraries"
output=$(MORVIX_HIVE=$work/hive "$work/app")
expected=$'4 bytes, the first 00\nHello'
[[ $output == "$expected" ]] || { echo "the example printed: $output"; exit 1; }
echo "tamrel(3): the example builds and runs"
