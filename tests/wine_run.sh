#!/usr/bin/env bash
# Runs a Windows program of the build under Wine, in the test run's own
# throwaway Wine prefix.
#
#   wine_run.sh init PREFIX             make the prefix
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
    ;;
  remove)
    wineserver --kill 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    ;;
  run)
    test -f "$WINEPREFIX/system.reg" || { echo "the Wine prefix is missing" >&2; exit 1; }
    export WINEPATH=$3
    shift 3
    exec wine "$@"
    ;;
esac
