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
