#!/usr/bin/env bash
# Installs the setup script's test tools into the repository's ignored .tools folder:
# PowerShell 7.6.9 as a .NET tool (.tools/dotnet/pwsh) and the Pester 6.2.0 module from NuGet
# (.tools/nuget/pester/6.2.0). Idempotent and quiet when both are already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tools="$root/.tools"
pwsh_version=7.6.9
pester_version=6.2.0

if ! command -v dotnet >/dev/null; then
  echo "install-pwsh-tools: the .NET SDK (dotnet) is required" >&2
  exit 1
fi

installed=$("$tools/dotnet/pwsh" -NoLogo -NoProfile -NonInteractive -Command '$PSVersionTable.PSVersion.ToString()' 2>/dev/null || true)
if [ "$installed" != "$pwsh_version" ]; then
  if [ -n "$installed" ]; then
    dotnet tool uninstall PowerShell --tool-path "$tools/dotnet" >/dev/null
  fi
  echo "installing PowerShell $pwsh_version into .tools/dotnet"
  dotnet tool install PowerShell --version "$pwsh_version" --tool-path "$tools/dotnet" >/dev/null
fi

if [ ! -f "$tools/nuget/pester/$pester_version/tools/Pester.psd1" ]; then
  echo "restoring Pester $pester_version into .tools/nuget"
  # Restore a copy of the tools project inside .tools so that no obj/ folder lands in the sources.
  mkdir -p "$tools/pester-restore"
  cp "$root/tools/pester/pester.csproj" "$tools/pester-restore/pester.csproj"
  dotnet restore "$tools/pester-restore/pester.csproj" --packages "$tools/nuget" -v quiet >/dev/null
fi

# The .NET Framework 4.6.2 reference assemblies, PowerShell 5.1's public API and the reader that
# loads them, for the setup script's .NET Framework API check (into the NuGet package folder).
packages=${NUGET_PACKAGES:-$HOME/.nuget/packages}
if [ ! -d "$packages/microsoft.netframework.referenceassemblies.net462/1.0.3" ] || [ ! -d "$packages/powershellstandard.library/5.1.1" ] ||
  [ ! -d "$packages/system.reflection.metadataloadcontext/10.0.12" ]; then
  echo "restoring the .NET Framework API check's reference assemblies"
  mkdir -p "$root/build/framework-api-restore"
  cp "$root/tools/framework-api/framework-api.csproj" "$root/build/framework-api-restore/"
  dotnet restore "$root/build/framework-api-restore/framework-api.csproj" --packages "$packages" -v quiet >/dev/null
fi
