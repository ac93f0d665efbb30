#!/usr/bin/env bash
# The manual pages render without a warning, and morvix(1) tells of every
# command that the program lists.
#   man_test.sh SOURCE_DIR PROGRAM
set -euo pipefail
source=$1
program=$2
export LC_ALL=C.UTF-8 MANWIDTH=80
for page in "$source"/man/morvix.1 "$source"/man/morvix-fleet.1 "$source"/man/morvix.3 \
            "$source"/man/tamrel.3; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "$page: $warnings"; exit 1; }
done
# Each page names the other three in SEE ALSO.
declare -A see_also=(
  [morvix.1]="morvix-fleet(1) morvix(3) tamrel(3)"
  [morvix-fleet.1]="morvix(1) morvix(3) tamrel(3)"
  [morvix.3]="morvix(1) morvix-fleet(1) tamrel(3)"
  [tamrel.3]="morvix(1) morvix-fleet(1) morvix(3)"
)
for page in "${!see_also[@]}"; do
  named=$(man -l "$source/man/$page" 2>/dev/null | sed -n '/^SEE ALSO/,/^[^ ]/p')
  for reference in ${see_also[$page]}; do
    grep -qF "$reference" <<<"$named" || { echo "$page: SEE ALSO does not name $reference"; exit 1; }
  done
done
rendered=$(man -l "$source/man/morvix.1" 2>/dev/null)
for command in $("$program" --help | awk '$1 == "morvix" {print $2}'); do
  grep -Eq "^ {7}$command( |$)" <<<"$rendered" || { echo "morvix(1) does not tell of $command"; exit 1; }
done
echo "manual pages: no warnings; every command described; each names the others"
