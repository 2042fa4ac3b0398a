#!/bin/sh
# BRINDLEWAVE_SETUP_EXE of the bridged setup script: runs the real setup.exe that started the script
# (BW_BRIDGE_SETUP_EXE, a Windows path) under Wine with the same arguments, absolute Linux paths
# turned into Wine's Z: paths. bw-launch.exe (BW_LAUNCH_EXE) reads its full exit code; a code that
# does not fit a Unix exit status becomes 255, never 0. Its output goes through a file, then to ours:
# a Wine service started by this Wine process would hold our pipe open for as long as it runs.
set -eu
for argument; do
  shift
  case $argument in
    /*) argument="Z:$(printf '%s' "$argument" | tr / '\\')" ;;
  esac
  set -- "$@" "$argument"
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
wine "$BW_LAUNCH_EXE" "Z:$(printf '%s' "$dir/exit-code" | tr / '\\')" "$BW_BRIDGE_SETUP_EXE" "$@" </dev/null >"$dir/output" 2>&1 || status=$?
cat "$dir/output"
[ "$status" -eq 0 ] || exit 255
code=$(cat "$dir/exit-code")
[ "$code" -le 255 ] || code=255
exit "$code"
