#!/usr/bin/env bash
# The README's app.c is a whole program: taken from the README as a reader
# would copy it, built against the library and run, by the hive's owner and
# (as root) by another user, whom it tells why it cannot write.
#   readme_example_test.sh SOURCE_DIR LIBRARY_DIR
set -euo pipefail
source=$1
libraries=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The C block that follows the line naming app.c.
awk '/\(`app\.c`\)/ {found = 1; next}
     found && /^```c$/ {inside = 1; next}
     inside && /^```$/ {exit}
     inside {print}' "$source/README.md" >"$work/app.c"
[[ -s $work/app.c ]] || { echo "no app.c in the README"; exit 1; }
cc -std=c11 -Wall -Wextra -Werror -I"$source/include" "$work/app.c" -o "$work/app" \
  -L"$libraries" -lmorvix -ltamrel -Wl,-rpath,"$libraries"
chmod 0755 "$work"
export MORVIX_HIVE=$work/hive
output=$("$work/app")
[[ $output == "Hello is 1280 wide" ]] || { echo "the example printed: $output"; exit 1; }
if [[ $(id -u) -eq 0 ]]; then
  status=0
  refused=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$work/app" 2>&1) || status=$?
  expected=$'Failed to open registry key\ncfgSetDword: Permission denied'
  [[ $status -eq 1 && $refused == "$expected" ]] ||
    { echo "as another user, the example exited $status and printed: $refused"; exit 1; }
fi
echo "README: app.c builds, runs, and says why it cannot write"
