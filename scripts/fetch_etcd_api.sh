#!/usr/bin/env bash
# etcd's v3 API for the fleet program: the .proto files that Debian ships
# with etcd's Go sources, fetched with apt-get download and unpacked, not
# installed (installing would pull in some forty Go packages). They are
# staged under the import paths the files use, in build/etcd-api, where the
# build generates its code from them. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
api=build/etcd-api
[[ -f $api/etcd/etcdserver/etcdserverpb/rpc.proto ]] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packages=(golang-etcd-server-dev golang-github-gogo-protobuf-dev
          golang-github-grpc-ecosystem-grpc-gateway-dev)
download() { (cd "$work" && apt-get download -q "${packages[@]}" >/dev/null 2>&1); }
# A machine whose package lists were never fetched, or were cleaned, gets
# them first.
if ! download; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -q >/dev/null
  download || { echo "fetch_etcd_api: apt-get download ${packages[*]} failed" >&2; exit 1; }
fi
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/root"; done
src=$work/root/usr/share/gocode/src
stage() {  # stage FROM TO
  mkdir -p "$(dirname "$api/$2")"
  cp "$src/$1" "$api/$2"
}
stage go.etcd.io/etcd/etcdserver/etcdserverpb/rpc.proto etcd/etcdserver/etcdserverpb/rpc.proto
stage go.etcd.io/etcd/mvcc/mvccpb/kv.proto etcd/mvcc/mvccpb/kv.proto
stage go.etcd.io/etcd/auth/authpb/auth.proto etcd/auth/authpb/auth.proto
stage github.com/gogo/protobuf/gogoproto/gogo.proto gogoproto/gogo.proto
stage github.com/grpc-ecosystem/grpc-gateway/third_party/googleapis/google/api/annotations.proto \
  google/api/annotations.proto
stage github.com/grpc-ecosystem/grpc-gateway/third_party/googleapis/google/api/http.proto \
  google/api/http.proto
echo "fetch_etcd_api: etcd's API staged in $api"
