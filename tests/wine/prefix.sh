#!/usr/bin/env bash
# prefix.sh setup|cleanup PREFIX: creates a throwaway Wine prefix (once per build tree) and keeps a
# wineserver running for the test run; cleanup stops that wineserver.
set -euo pipefail
action=$1 prefix=$2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
case "$action" in
  setup)
    if [ ! -f "$prefix/.bw-ready" ]; then
      rm -rf "$prefix"
      mkdir -p "$prefix"
      wineboot -i >/dev/null 2>&1
      # No window-manager decorations from X; no crash dialog waiting for a click.
      wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
      wineserver -w </dev/null >/dev/null 2>&1
      touch "$prefix/.bw-ready"
    fi
    # Persistent server: about 50 ms per process start instead of a second.
    wineserver -p </dev/null >/dev/null 2>&1 || true  # one may already be running for this prefix
    ;;
  cleanup)
    [ -d "$prefix" ] && wineserver -k 2>/dev/null || true
    ;;
  *) echo "usage: prefix.sh setup|cleanup PREFIX" >&2; exit 2 ;;
esac
