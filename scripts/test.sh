#!/usr/bin/env bash
# Sets up and runs the whole test suite: the Linux build with warnings as
# errors; the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer; the 64-bit Windows build, with the suites under
# Wine and the conformance run of our Linux hive against Wine's registry;
# the 32-bit Windows DLLs, checked from their files; and, as root, the
# Debian packages installed, used and purged.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh all
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  echo "=== $dir"
  cmake -S . -B "$dir" -DMORVIX_WERROR=ON -DMORVIX_BUILD_BENCHMARKS=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The Debian packages: built, installed with apt-get, used, purged (as root).
echo "=== build/package"
bash tests/package_test.sh build/package
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/lsan-suppressions.txt" \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DMORVIX_SANITIZE=ON
run_suite build/windows-x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DMORVIX_NATIVE_CLI="$PWD/build/test/morvix"
run_suite build/windows-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
