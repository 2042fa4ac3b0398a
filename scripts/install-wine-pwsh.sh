#!/usr/bin/env bash
# Makes the Wine prefix of the Windows-side script suite: PowerShell 7.6.9 for Windows on the win-x64
# .NET 10 runtime, laid out as a machine-wide .NET under C:\Program Files\dotnet and pwsh under
# C:\pwsh. NuGet packages only (restored into ~/.nuget/packages, so a rebuild downloads nothing).
# Idempotent: a prefix stamped with these versions is only checked. Called by install-deps.sh.
# usage: install-wine-pwsh.sh [ROOT]   (default: build/native/wine-pwsh; the prefix is ROOT/prefix)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build/native/wine-pwsh}
runtime_version=10.0.12
pwsh_version=7.6.9
stamp="runtime $runtime_version pwsh $pwsh_version"
prefix=$work/prefix
packages=${NUGET_PACKAGES:-$HOME/.nuget/packages}

if [ "$(cat "$prefix/.bw-wine-pwsh" 2>/dev/null)" = "$stamp" ]; then
  exit 0
fi
for tool in wine wineboot wineserver dotnet script; do
  command -v "$tool" >/dev/null || { echo "install-wine-pwsh: $tool is required" >&2; exit 1; }
done
echo "making the Wine PowerShell prefix in $prefix"

# 1. The packages, restored by a copy of the tools project outside the sources (no obj/ there).
mkdir -p "$work/restore"
cp "$root/tools/wine-pwsh/wine-pwsh.csproj" "$work/restore/"
dotnet restore "$work/restore/wine-pwsh.csproj" --packages "$packages" -v quiet >/dev/null

# 2. A fresh prefix. mscoree and mshtml are off only for wineboot (no Mono or Gecko prompts); no
#    display, no crash dialog; Windows 10 as the reported version.
export WINEPREFIX=$prefix WINEDEBUG=-all
unset DISPLAY
[ -d "$prefix" ] && wineserver -k 2>/dev/null || true
rm -rf "$prefix"
mkdir -p "$prefix"
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
WINEDLLOVERRIDES="mscoree,mshtml=" winecfg /v win10 </dev/null >/dev/null 2>&1
wineserver -w

# 3. A machine-wide .NET at C:\Program Files\dotnet, where pwsh.exe's apphost looks by default.
dotnet_dir="$prefix/drive_c/Program Files/dotnet"
core=$packages/microsoft.netcore.app.runtime.win-x64/$runtime_version/runtimes/win-x64
desktop=$packages/microsoft.windowsdesktop.app.runtime.win-x64/$runtime_version/runtimes/win-x64
mkdir -p "$dotnet_dir/host/fxr/$runtime_version" "$dotnet_dir/shared/Microsoft.NETCore.App/$runtime_version" \
  "$dotnet_dir/shared/Microsoft.WindowsDesktop.App/$runtime_version"
cp "$core/native/hostfxr.dll" "$dotnet_dir/host/fxr/$runtime_version/"
cp -r "$core/lib/net10.0/." "$core/native/." "$dotnet_dir/shared/Microsoft.NETCore.App/$runtime_version/"
rm "$dotnet_dir/shared/Microsoft.NETCore.App/$runtime_version/hostfxr.dll"
cp -r "$desktop/lib/net10.0/." "$desktop/native/." "$dotnet_dir/shared/Microsoft.WindowsDesktop.App/$runtime_version/"

# 4. pwsh: the tool package's Windows folder is a complete framework-dependent pwsh.
mkdir -p "$prefix/drive_c/pwsh"
cp -r "$packages/powershell/$pwsh_version/tools/net10.0/any/win/." "$prefix/drive_c/pwsh/"
cp "$root/tools/wine-pwsh/wine-prelude.ps1" "$prefix/drive_c/pwsh/"

# 5. It runs: the version and the Windows it sees.
. "$root/tools/wine-pwsh/wine-env.sh"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
script -qec "wine 'C:\\pwsh\\pwsh.exe' -NoLogo -NoProfile -NonInteractive -Command '\$PSVersionTable.PSVersion.ToString() + \" \" + \$IsWindows' >$out/o 2>$out/e" /dev/null </dev/null >/dev/null || true
wineserver -k 2>/dev/null || true
if [ "$(tr -d '\r' <"$out/o")" != "$pwsh_version True" ]; then
  echo "install-wine-pwsh: pwsh did not run in the prefix:" >&2
  cat "$out/o" "$out/e" >&2
  exit 1
fi
echo "$stamp" >"$prefix/.bw-wine-pwsh"
