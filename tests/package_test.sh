#!/usr/bin/env bash
# The Debian packages as an administrator meets them: built with CPack,
# installed with apt-get, used by a C program built against them with
# pkg-config and with CMake's find_package, then purged. Needs root, and
# installs into the system: CI runs it on a machine of its own.
#   package_test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
. tests/consumers.sh
build=${1:-build/package}
packages=(libmorvix1 libmorvix-dev morvix-tools morvix-fleet)
if [[ $(id -u) -ne 0 ]]; then
  echo "package test: needs root, skipped"
  exit 0
fi
if dpkg-query -W -f='${Status}' libmorvix1 2>/dev/null | grep -q "install ok"; then
  echo "package test: libmorvix1 is already installed here; not touching it"
  exit 1
fi
work=$(mktemp -d)
purge() { apt-get purge -y -q "${packages[@]}" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap purge EXIT
fail() { echo "package test: $*"; exit 1; }

# Configured as the README says: no tests, and so no benchmarks either.
cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVIX_WERROR=ON -DMORVIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
# Nothing of the tests or benchmarks was compiled.
compiled=$(cd "$build" && find . -path ./packages -prune -o \( -name '*.o' -o -name '*.so' -o -name '*.a' \) -print |
           grep -E 'hive_testing|morvix_testable|hive_for_tests|/tests/|/bench/|_test\.|_bench\.' || true)
[[ -z $compiled ]] || fail "the package build compiled tests or benchmarks: $compiled"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/packages/*.deb)
((${#debs[@]} == 4)) || fail "expected four packages, got ${debs[*]}"
for deb in "${debs[@]}"; do
  echo "  $(dpkg-deb -f "$deb" Package): $(dpkg-deb -f "$deb" Depends)"
done
# Debian's own checks: no error and no warning; of the notes (info tags),
# none of those that have a cause to mend here.
lintian --allow-root --fail-on error,warning "${debs[@]}" || fail "lintian: see above"
notes=$(lintian --allow-root -I "${debs[@]}" 2>&1 |
        grep -E 'spelling-error|extended-description-is-probably-too-short|description-synopsis' || true)
[[ -z $notes ]] || fail "lintian: $notes"
[[ $(dpkg-deb -f "$build"/packages/morvix-tools_*.deb Recommends) == bash-completion ]] ||
  fail "morvix-tools does not recommend bash-completion"
summaries=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Description | head -n1; done | sort -u)
(($(wc -l <<<"$summaries") == 4)) || fail "the packages share a description: $summaries"
apt-get install -y -q "${debs[@]/#/$PWD/}" >/dev/null

libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
check_exports "$libdir/libmorvix.so" || fail "see above"
for file in "$libdir/libmorvix.so.1" "$libdir/libtamrel.so.1" /usr/bin/morvix /usr/bin/morvix-fleet; do
  ! objdump -p "$file" | grep -Eq 'R(UN)?PATH' || fail "$file has a run path in the system prefix"
done
ls "$libdir" | grep -q morvixhive && fail "the hive is installed as a library of its own"
[[ $(stat -c '%U %a' /var/lib/morvix/hklm) == "root 755" ]] || fail "/var/lib/morvix/hklm: $(stat -c '%U %a' /var/lib/morvix/hklm)"
[[ $(/usr/bin/morvix --version) == "morvix 1.6.0" ]] || fail "the installed program does not run"
/usr/bin/morvix set-dword PackageTest n 1 || fail "root cannot write the machine's hive"
apt-get install -y -q --reinstall "${debs[@]/#/$PWD/}" >/dev/null
[[ $(/usr/bin/morvix get-dword PackageTest n) == 1 ]] || fail "reinstalling lost a setting"
/usr/bin/morvix remove PackageTest
[[ -f /usr/share/bash-completion/completions/morvix ]] || fail "no bash completion"
/usr/bin/morvix-fleet --help | grep -q "agent \[--host ID\]" || fail "morvix-fleet does not run"
grep -q "^ExecStart=/usr/bin/morvix-fleet --config /etc/morvix/fleet.conf agent$" \
  /usr/lib/systemd/system/morvix-fleet.service || fail "no agent service"
ldd /usr/bin/morvix "$libdir/libmorvix.so.1" | grep -q grpc && fail "morvix or libmorvix needs gRPC"

# A C program against the installed packages, both ways; the headers are in
# the system's directory, which the compiler searches anyway.
cflags=$(pkg-config --cflags morvix)
[[ -z $cflags || $cflags == "-I/usr/include" ]] || fail "pkg-config --cflags morvix gives $cflags"
export MORVIX_HIVE=$work/hive
build_consumers "$source" "$work" || fail "see above"

# The manual pages, as man finds them once the packages are in: each names
# the other three in SEE ALSO, and man finds every page it names of ours.
for page in "1 morvix" "3 morvix" "3 tamrel" "1 morvix-fleet"; do
  path=$(man -w $page 2>/dev/null) || fail "man finds no page for: $page"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$path" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$path: $warnings"
  named=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$path" 2>/dev/null | sed -n '/^SEE ALSO/,/^[^ ]/p' |
          grep -oE '(morvix|morvix-fleet|tamrel)\([13]\)' | sort -u)
  [[ $(wc -l <<<"$named") -eq 3 ]] || fail "$path: SEE ALSO names ${named//$'\n'/ }"
  for reference in $named; do
    name=${reference%(*}
    section=${reference#*(}
    man -w "${section%)}" "$name" >/dev/null 2>&1 || fail "$path: SEE ALSO names $reference, which man does not find"
  done
done

apt-get purge -y -q "${packages[@]}" >/dev/null
for package in "${packages[@]}"; do
  ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok" ||
    fail "$package is still installed"
done
[[ ! -e /usr/bin/morvix && ! -e /usr/bin/morvix-fleet && ! -e $libdir/libmorvix.so.1 ]] ||
  fail "files were left behind"
[[ ! -e /var/lib/morvix ]] || fail "purging left the hive /var/lib/morvix"
echo "package test: built, installed, used by two C programs, man pages found, purged"
