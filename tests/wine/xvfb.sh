#!/usr/bin/env bash
# xvfb.sh start|stop DISPLAY PIDFILE: a virtual screen for the window tests.
set -euo pipefail
action=$1 display=$2 pidfile=$3
case "$action" in
  start)
    if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then exit 0; fi
    rm -f "/tmp/.X${display#:}-lock"
    setsid Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 100); do
      [ -S "/tmp/.X11-unix/X${display#:}" ] && exit 0
      sleep 0.1
    done
    echo "Xvfb did not start on $display" >&2
    exit 1
    ;;
  stop)
    if [ -f "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null || true; rm -f "$pidfile"; fi
    ;;
esac
