#!/usr/bin/env bash
# The README's app.c is a whole program: taken from the README as a reader
# would copy it, built against the library and run, by the hive's owner and
# (as root) by another user: over one hive alone (MORVIX_HIVE) it tells that
# user why it cannot write; over the machine's hive it runs unchanged, in a
# layer of the user's own.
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
  # Over the machine's hive instead of one hive alone, the same program runs
  # unchanged for that user: its settings go to a layer of its own, and its
  # tree removal takes only its own part, while the machine keeps its key.
  cat >"$work/machine.c" <<'EOF'
#include <morvix.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "set") == 0)
    return cfgSetDword("MyApp/Window", "Height", 720, stderr) != 0;
  int heightFailed, widthFailed;
  int height = cfgGetDword("MyApp/Window", "Height", &heightFailed, NULL);
  cfgGetDword("MyApp/Window", "Width", &widthFailed, NULL);
  printf("height %d (failed %d), width failed %d\n", height, heightFailed, widthFailed);
  return 0;
}
EOF
  cc -std=c11 -Wall -Wextra -Werror -I"$source/include" "$work/machine.c" -o "$work/machine" \
    -L"$libraries" -lmorvix -ltamrel -Wl,-rpath,"$libraries"
  "$work/machine" set
  mkdir "$work/home"
  chown nobody "$work/home"
  as_user() {
    env -u MORVIX_HIVE -u XDG_DATA_HOME MORVIX_MACHINE_HIVE="$work/hive" HOME="$work/home" \
      setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
  }
  status=0
  output=$(as_user "$work/app" 2>&1) || status=$?
  [[ $status -eq 0 && $output == "Hello is 1280 wide" ]] ||
    { echo "as a normal user over the machine's hive, the example exited $status and printed: $output"; exit 1; }
  [[ -d $work/home/.local/share/morvix/hklm ]] || { echo "no layer was made for the user"; exit 1; }
  for reader in "$work/machine" "as_user $work/machine"; do
    seen=$($reader)
    [[ $seen == "height 720 (failed 0), width failed 1" ]] ||
      { echo "after the user's run, $reader saw: $seen"; exit 1; }
  done
fi
echo "README: app.c builds, runs, for a normal user too, and says why it cannot write"
