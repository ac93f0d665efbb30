#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a C program against it
# twice, with pkg-config and with CMake's find_package, as users would.
set -euo pipefail
build=$1
source=$2
. "$source/tests/consumers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export MORVIX_HIVE=$work/hive

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libmorvix.so.1' | head -n1)")

# The libraries carry versioned names and the version identification.
for lib in morvix tamrel; do
  objdump -p "$libdir/lib$lib.so" | grep -q "SONAME *lib$lib.so.1" || {
    echo "lib$lib.so has no versioned SONAME"; exit 1; }
done
# Two libraries and nothing else: the hive is inside libmorvix.so, which
# shows the eight entry points alone.
installed=$(cd "$libdir" && ls -1 lib*.so* | sort | tr '\n' ' ')
expected="libmorvix.so libmorvix.so.1 libmorvix.so.1.6.0 libtamrel.so libtamrel.so.1 libtamrel.so.1.0.0 "
test "$installed" = "$expected" || { echo "installed libraries: $installed"; exit 1; }
check_exports "$libdir/libmorvix.so"
# No test hook is built into what ships.
! nm -C "$libdir/libmorvix.so" | grep -Eq 'ForTesting|morvix::testing' || {
  echo "libmorvix.so holds a test hook"; exit 1; }
# Installed outside the system's library directories, they find each other
# through a run path relative to themselves.
objdump -p "$libdir/libmorvix.so" | grep -Eq 'RUNPATH +\$ORIGIN$' || {
  echo "libmorvix.so has no \$ORIGIN run path"; exit 1; }
test "$("$prefix/bin/morvix" version)" = 1.6.0 || { echo "the installed program does not run"; exit 1; }
grep -aq '@(#)1.6.0' "$libdir/libmorvix.so" || { echo "no identification string"; exit 1; }
test -f "$prefix/include/morvix.h" && test -f "$prefix/include/tamrel.h"

# A C program against the install, with pkg-config and with find_package.
export PKG_CONFIG_PATH=$libdir/pkgconfig
build_consumers "$source" "$work" -Wl,-rpath,"$libdir" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_RPATH="$libdir"
echo "install: pkg-config and find_package consumers both ran"
