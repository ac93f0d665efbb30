#!/usr/bin/env bash
# Installs the Debian packages that building and testing morvix need, when
# they are missing. Safe to run again.
#
#   setup.sh            the Linux build and its tests
#   setup.sh all        also what the whole suite needs: the Windows cross
#                       builds, Wine to test them, lintian for the packages,
#                       and for the fleet program gRPC, etcd and etcd's API
set -euo pipefail

packages=(cmake g++ make pkg-config python3 libsqlite3-dev libgtest-dev libgmock-dev
          libbenchmark-dev nlohmann-json3-dev dpkg-dev file man-db groff-base)
if [[ ${1:-} == all ]]; then
  packages+=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64
             binutils-mingw-w64-i686 googletest wine wine64 lintian
             libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libssl-dev
             etcd-server etcd-client)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [[ ${1:-} == all ]]; then
  bash "$(dirname "$0")/fetch_etcd_api.sh"
fi
