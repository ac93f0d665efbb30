#!/usr/bin/env bash
# Runs a Windows program of the build under Wine, in the test run's own
# throwaway Wine prefix.
#
#   wine_run.sh init PREFIX             make the prefix and start its server
#   wine_run.sh remove PREFIX           stop its server and delete it
#   wine_run.sh run PREFIX DIR PROGRAM [ARGS...]
#                                       run PROGRAM, finding DLLs in DIR
set -euo pipefail
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
# No browser or .NET runtime: the tests need neither, and Wine would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="

case $action in
  init)
    rm -rf "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wineserver --wait
    test -f "$WINEPREFIX/system.reg" || { echo "no Wine prefix was made" >&2; exit 1; }
    # One server for the whole run, holding none of the test's pipes: a
    # server that each program started anew would keep its caller's output
    # open, and a caller waiting for the end of it, for seconds.
    wineserver --persistent </dev/null >/dev/null 2>&1
    ;;
  remove)
    wineserver --kill 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    ;;
  run)
    test -f "$WINEPREFIX/system.reg" || { echo "the Wine prefix is missing" >&2; exit 1; }
    export WINEPATH=$3
    shift 3
    # Helpers that Wine starts for a program may outlive it; they must not
    # inherit the caller's pipes, or the caller waits for them. So the
    # program reads and writes files, handed on when it has ended.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    if [[ -t 0 ]]; then : >"$work/in"; else cat >"$work/in" 2>/dev/null || : >"$work/in"; fi
    status=0
    wine "$@" <"$work/in" >"$work/out" 2>"$work/err" || status=$?
    cat "$work/out"
    cat "$work/err" >&2
    exit "$status"
    ;;
esac
