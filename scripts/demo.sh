#!/usr/bin/env bash
# Quick start: sets up, builds everything, and runs a short session of the
# morvix program (and the example C program) against a hive in the build
# folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

export MORVIX_HIVE="$PWD/build/demo-hive"
rm -rf "$MORVIX_HIVE"
morvix=./build/morvix
show() {
  echo "\$ morvix $*"
  "$morvix" "$@"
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
show ls MyApp
show tree
show get-dword --json MyApp/Window Height
show export MyApp
echo "--- the example program (examples/settings_demo.c)"
./build/settings_demo
