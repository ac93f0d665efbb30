#!/usr/bin/env bash
# Times the command-line program at scale, on a temporary hive:
#   import of a registry file of 100,000 values (100 keys of 1,000), its
#   export, then a batch of 100,000 get-dword lines over those values, in a
#   scattered order; run as root, the same batch again as the user nobody.
#   Then the removal of a tree of 1,001 keys (a key, 10 below it, 99 below
#   each of those, one value in each) beside those 100,000 values.
# Given the Windows program too, it times the same on Wine's registry, in a
# throwaway Wine prefix, so that both registries are measured in one run.
#
#   bench/cli_bench.sh [path/to/morvix [path/to/morvix.exe]]
set -euo pipefail
program=${1:-build/morvix}
windows_program=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
export MORVIX_HIVE=$work/hklm

python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
with open(f"{work}/values.reg", "w", newline="\r\n") as f:
    f.write("REGEDIT4\n\n")
    for k in range(100):
        f.write(f"[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Bench\\Key{k}]\n")
        for v in range(1000):
            f.write(f'"Value{v}"=dword:{v:08x}\n')
        f.write("\n")
with open(f"{work}/tree.reg", "w", newline="\r\n") as f:
    f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Tree]\n\"n\"=dword:1\n\n")
    for c in range(10):
        for g in range(99):
            f.write(f"[HKEY_LOCAL_MACHINE\\Software\\Quillmar\\Tree\\c{c}\\g{g}]\n\"n\"=dword:1\n\n")
with open(f"{work}/reads.txt", "w") as f:
    for i in range(100000):
        j = (i * 7919) % 100000
        f.write(f"get-dword Bench/Key{j // 1000} Value{j % 1000}\n")
PY

# Wall-clock seconds that a shell command takes.
seconds() {
  local start=$EPOCHREALTIME
  sh -c "$1"
  python3 -c "print(f'{$EPOCHREALTIME - $start:.2f}')"
}
# Runs the batch with the command `$1`; prints its time and checks every answer.
batch() {
  local took
  took=$(seconds "$1 batch <'$work/reads.txt' >'$work/out.txt'")
  local failures
  failures=$(grep -c '^!' "$work/out.txt" || true)
  echo "$took s ($(wc -l <"$work/out.txt") answers, $failures failures)"
}

echo "Linux hive:"
echo "  import of 100,000 values:   $(seconds "'$program' import '$work/values.reg' >/dev/null") s"
echo "  export of 100,000 values:   $(seconds "'$program' export >'$work/export.reg'") s"
echo "  batch of 100,000 get-dword: $(batch "'$program'")"
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null; then
  echo "  the same batch as nobody:   $(batch "setpriv --reuid=nobody --regid=nogroup --clear-groups '$program'")"
fi
"$program" import "$work/tree.reg" >/dev/null
echo "  removal of a 1,001-key tree: $(seconds "'$program' remove Tree") s"
# A write changes each published database in place: their size is what a
# write must not scale with.
ls -l "$MORVIX_HIVE/published.0" | awk '{printf "  (published database of %.1f MiB)\n", $5 / 1048576}'

if [[ -n $windows_program ]]; then
  prefix=$work/wine-prefix
  run="bash '$here/../tests/wine_run.sh' run '$prefix' '$(dirname "$windows_program")' '$windows_program'"
  bash "$here/../tests/wine_run.sh" init "$prefix"
  echo "Wine's registry:"
  echo "  import of 100,000 values:   $(seconds "$run import '$work/values.reg' >/dev/null") s"
  echo "  export of 100,000 values:   $(seconds "$run export >'$work/export.reg'") s"
  echo "  batch of 100,000 get-dword: $(batch "$run")"
  eval "$run import '$work/tree.reg'" >/dev/null
  echo "  removal of a 1,001-key tree: $(seconds "$run remove Tree") s"
  bash "$here/../tests/wine_run.sh" remove "$prefix"
fi
