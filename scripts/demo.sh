#!/usr/bin/env bash
# Quick start: sets up, builds the library, the morvix program and the
# example C program (not the tests or benchmarks), and runs a short session
# of them against a hive in the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVIX_BUILD_TESTS=OFF \
  -DMORVIX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target morvix_cli settings_demo

export MORVIX_HIVE="$PWD/build/demo-hive"
rm -rf "$MORVIX_HIVE"
morvix=./build/morvix
# Each command is echoed as it can be pasted back into a shell.
quoted() {
  local word
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
      printf ' %s' "$word"
    else
      printf " '%s'" "${word//\'/\'\\\'\'}"
    fi
  done
}
show() {
  echo "\$ morvix$(quoted "$@")"
  "$morvix" "$@" || echo "(exit status $?)"
}
echo "--- a session of the morvix program, hive at $MORVIX_HIVE"
show version
show set-dword MyApp/Window Width 1280
show set-dword MyApp/Window Height 0x300
show set-string MyApp Title "Hello, settings"
show set-item MyApp State 00ff10ab
show get-dword myapp/window WIDTH
show get-string MyApp Title
show get-item MyApp State
show get-dword MyApp/Window Depth
show ls 'Software\Quillmar\MyApp'
show tree
show get-dword --json MyApp/Window Height
echo "\$ morvix export MyApp > build/demo-backup.reg"
"$morvix" export MyApp > build/demo-backup.reg
show set-dword MyApp/Window Width 800
show import --dry-run --replace build/demo-backup.reg
show import --replace build/demo-backup.reg
echo "--- the example program (examples/settings_demo.c)"
./build/settings_demo

echo "--- a normal user's settings beside the machine's"
# The machine's hive belongs to root; any other user keeps their changes in
# a layer of their own over it, and sees where each value comes from.
# Showing that needs root, to run as another user (nobody) with setpriv, and
# a build folder that no other user may change on the way to it, as the
# library asks of a hive.
open_to_others() {
  local dir=$1
  while [[ $dir != / ]]; do
    [[ -n $(find "$dir" -maxdepth 0 -perm -o+w ! -perm -1000) ]] && { echo "$dir"; return; }
    dir=$(dirname "$dir")
  done
}
open_dir=$(open_to_others "$PWD/build")
if [[ $(id -u) -ne 0 ]]; then
  echo "(skipped: running as another user needs root; run this script as root to see it)"
elif ! command -v setpriv >/dev/null; then
  echo "(skipped: setpriv, which runs a command as another user, is not installed)"
elif [[ -n $open_dir ]]; then
  echo "(skipped: other users may write $open_dir, so the library would refuse a hive below it)"
else
  # Root, the owner, reads and writes the machine's hive alone: its commands
  # name it as their one hive. nobody's name it as the machine's, with
  # nobody's own layer over it.
  machine="$PWD/build/demo-machine-hive"
  export MORVIX_HIVE=$machine
  home="$PWD/build/demo-home"
  rm -rf "$machine" "$home"
  mkdir -m 0700 "$home"
  chown nobody "$home"
  as_nobody() {
    echo "nobody\$ morvix$(quoted "$@")"
    env -u MORVIX_HIVE -u XDG_DATA_HOME MORVIX_MACHINE_HIVE="$machine" HOME="$home" \
      setpriv --reuid=nobody --regid=nogroup --clear-groups "$morvix" "$@" ||
      echo "(exit status $?)"
  }
  echo "machine hive at $machine (root's), nobody's home at $home"
  show set-dword MyApp/Window Width 1280
  show set-dword MyApp/Window Height 720
  as_nobody set-dword MyApp/Window Width 1024
  as_nobody set-string MyApp/Window Theme dark
  as_nobody ls MyApp/Window
  as_nobody get-dword --json MyApp/Window Height
  as_nobody --machine get-dword MyApp/Window Width
  as_nobody export MyApp
  as_nobody remove MyApp/Window Width
  as_nobody get-dword MyApp/Window Width
  echo "# root, who owns the machine's hive, still reads the machine's values alone:"
  show ls MyApp/Window
fi
