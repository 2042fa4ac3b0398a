# Runs Pester test files with the Pester module restored by scripts/install-pwsh-tools.sh.
# Exits with 0 only when at least one test ran and none failed.
param([Parameter(Mandatory)][string[]]$Path)

$ErrorActionPreference = 'Stop'
$root = (Resolve-Path (Join-Path $PSScriptRoot '../../..')).Path
$pester = Join-Path $root '.tools/nuget/pester/6.2.0/tools/Pester.psd1'
if (-not (Test-Path -LiteralPath $pester)) {
    [Console]::Error.WriteLine("Pester 6.2.0 is missing; run scripts/install-pwsh-tools.sh first.")
    exit 2
}
Import-Module $pester

$configuration = New-PesterConfiguration
$configuration.Run.Path = $Path
$configuration.Run.PassThru = $true
$configuration.Output.Verbosity = 'Detailed'
$result = Invoke-Pester -Configuration $configuration
if ($result.TotalCount -eq 0) {
    [Console]::Error.WriteLine('No test ran.')
    exit 1
}
if ($result.FailedCount -gt 0 -or $result.FailedBlocksCount -gt 0 -or $result.FailedContainersCount -gt 0) {
    exit 1
}
exit 0
