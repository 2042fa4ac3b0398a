#!/usr/bin/env bash
# bench-watchdog.sh [RUNS]: the cost of one watchdog tick when nothing is wrong, under Wine.
#
# A service named "vector" runs (bw-test-service.exe) in a throwaway Wine prefix, and hyperfine
# times `setup.exe --watch vector --quiet` (the fast path: one service-manager query) against
# `watch-probe.exe --no-fast-path` (the same run flow with the query failing, so it goes the old way:
# render the script, start PowerShell, hand it the envelope, wait). PowerShell here is the test
# double, which reads the envelope, notes what it got and exits, so the second figure holds no
# PowerShell start of a real Windows machine; the ratio is a floor. Needs the windows build (scripts/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-30}
build="$root/build/windows"
for program in setup/setup.exe setup/tests/host/watch-probe.exe setup/tests/host/powershell-double.exe \
  setup/tests/windows/bw-test-service.exe; do
  [ -f "$build/$program" ] || { echo "missing $build/$program: run scripts/build.sh first" >&2; exit 2; }
done

work=$(mktemp -d /tmp/bw-bench-watchdog.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
  wine sc stop vector >/dev/null 2>&1 || true
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$root/tests/wine/prefix.sh" setup "$WINEPREFIX"
powershell="$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"
mkdir -p "$(dirname "$powershell")"
cp "$build/setup/tests/host/powershell-double.exe" "$powershell"

winpath() { echo "Z:$1" | tr / '\\'; }
mkdir -p "$work/double"
export BW_DOUBLE_DIR; BW_DOUBLE_DIR=$(winpath "$work/double")
wine sc create vector binpath= "$(winpath "$build/setup/tests/windows/bw-test-service.exe") running $(winpath "$work/service.pid")" >/dev/null
wine sc start vector >/dev/null
for _ in $(seq 600); do [ -f "$work/service.pid" ] && break; sleep 0.1; done
[ -f "$work/service.pid" ] || { echo "the test service did not start" >&2; exit 1; }

hyperfine --warmup 3 --runs "$runs" --export-markdown "$work/result.md" \
  -n 'fast path' "wine $(printf %q "$build/setup/setup.exe") --watch vector --quiet" \
  -n 'through PowerShell' "wine $(printf %q "$build/setup/tests/host/watch-probe.exe") --no-fast-path"
cat "$work/result.md"
