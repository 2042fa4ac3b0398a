#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine. Idempotent: a second run
# only checks. Called by scripts/build.sh (and so by scripts/test.sh and CI).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake ninja-build g++ clang clang-16 libclang-rt-16-dev
  nlohmann-json3-dev libcli11-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix
  wine64 xvfb xdotool imagemagick
  openssl osslsigncode hyperfine
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# PowerShell and Pester for the setup script's tests (kept inside the repo's .tools folder).
if [ -x "$root/scripts/install-pwsh-tools.sh" ]; then
  "$root/scripts/install-pwsh-tools.sh"
fi

# PowerShell for Windows in a Wine prefix, for the Windows-side script suite (build/native/wine-pwsh).
"$root/scripts/install-wine-pwsh.sh"
