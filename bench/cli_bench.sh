#!/usr/bin/env bash
# Times the command-line program at scale, on a temporary hive:
#   import of a registry file of 100,000 values (100 keys of 1,000), then
#   batch of 100,000 get-dword lines over those values.
#
#   bench/cli_bench.sh [path/to/morvix]
set -euo pipefail
program=${1:-build/morvix}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
echo "import of 100,000 values:   $(seconds "'$program' import '$work/values.reg' >/dev/null") s"
echo "batch of 100,000 get-dword: $(seconds "'$program' batch <'$work/reads.txt' >'$work/out.txt'") s"
failures=$(grep -c '^!' "$work/out.txt" || true)
echo "batch lines answered: $(wc -l <"$work/out.txt"), failures: $failures"
