#!/usr/bin/env bash
# Builds everything (see build.sh), then runs every test: native unit tests, the Wine integration
# tests of setup.exe and the setup script's Pester suites, all registered in the native CTest tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/build.sh
ctest --preset native -j "${BW_JOBS:-$(nproc)}" "$@"
