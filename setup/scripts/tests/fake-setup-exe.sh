#!/bin/sh
# Stand-in for setup.exe on the fake machine. Records its arguments and, unless told to fail,
# answers --write-uninstaller (copies itself) and --extract-runner (writes a runner double).
# Behaviour is set by files in $BW_FAKE_WINDOWS: setup-exe.stdout and setup-exe.stderr (lines to
# write), setup-exe.exit (exit code), runner-double (the runner that --extract-runner writes).
state="$BW_FAKE_WINDOWS"
printf '%s\n' "$*" >> "$state/setup-exe.log"
[ -f "$state/setup-exe.stdout" ] && cat "$state/setup-exe.stdout"
[ -f "$state/setup-exe.stderr" ] && cat "$state/setup-exe.stderr" >&2
code=0
[ -f "$state/setup-exe.exit" ] && code=$(cat "$state/setup-exe.exit")
if [ "$code" = 0 ]; then
  case "$1" in
    --write-uninstaller) cp "$0" "$2" ;;
    --extract-runner)
      # A test may leave its own runner double in the state folder.
      if [ -f "$state/runner-double" ]; then cp "$state/runner-double" "$2"; else printf '#!/bin/sh\nexit 0\n' > "$2"; fi && chmod +x "$2" ;;
  esac
fi
exit "$code"
