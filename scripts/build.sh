#!/usr/bin/env bash
# Installs the dependencies, then builds the native tree (libraries, tools, unit tests) and the
# Windows tree (setup.exe and the Windows-side test programs, cross-built with mingw-w64).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
jobs=${BW_JOBS:-$(nproc)}
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
