#!/usr/bin/env bash
# Quick start: sets up, builds, and runs a short example program that stores
# and reads back settings, on a hive in the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target settings_demo

export MORVIX_HIVE="$PWD/build/demo-hive"
echo "--- settings_demo, hive at $MORVIX_HIVE"
./build/settings_demo
