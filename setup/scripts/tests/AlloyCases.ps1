# Shared by the Alloy suites: dot-source it in BeforeAll. Builds on the collector helpers (a machine
# with its archive and catalog, requests, registry values); the functions read $listener, the
# listener stand-in that the calling Describe block starts.

. (Join-Path $PSScriptRoot 'CollectorCases.ps1')

$archives.alloy = [ordered]@{ 'alloy-installer/alloy-installer-windows-amd64.exe' = 'alloy installer 1.21.3'; 'alloy-installer/LICENSE' = 'Apache-2.0' }
$versions.alloy = '1.21.3'
$services.alloy = 'Alloy'
$alloyKey = 'HKLM:\SOFTWARE\GrafanaLabs\Alloy'
$installerName = 'alloy-installer-windows-amd64.exe'
$enrollingLines = @('Alloy setup for Windows amd64.', 'Enrolling this machine...')
$installingLines = @('Verified the archive checksum.', 'Installing Alloy 1.21.3...')
$firstInstallLines = @($enrollingLines[0], $enrollingLines[1], 'Downloading alloy 1.21.3...') + $installingLines + @($runningLine, 'Setup finished.')
$bootstrapText = "remotecfg {`n  url = `"https://bw.example/agent/v1/alloy/remotecfg`"`n}`n"

# What Alloy's own installer does, as program-double text: it creates the service and its key and
# writes its binary and default arguments, but keeps the values it finds there.
$installerEffect = @'
param($m, $arguments)
$key = 'HKLM:\SOFTWARE\GrafanaLabs\Alloy'
if (-not $m.registry.Contains($key.ToLowerInvariant())) { New-FakeRegistryKey $m $key }
$values = $m.registry[$key.ToLowerInvariant()].values
if (-not $values.Contains('')) { Set-FakeRegistryValue $m $key '' 'String' 'C:\Program Files\GrafanaLabs\Alloy\alloy-windows-amd64.exe' }
if (-not $values.Contains('arguments')) { Set-FakeRegistryValue $m $key 'Arguments' 'MultiString' @('run', 'C:\Program Files\GrafanaLabs\Alloy\config.alloy') }
if (-not $values.Contains('environment')) { Set-FakeRegistryValue $m $key 'Environment' 'MultiString' @() }
if (-not $m.services.Contains('alloy')) { Add-FakeService $m 'Alloy' '"C:\Program Files\GrafanaLabs\Alloy\alloy-service-windows-amd64.exe"' }
'@

# A fresh machine whose catalog serves the Alloy installer archive, and whose installer double
# behaves like the real one unless a test says otherwise.
function New-AlloyCase {
    $case = New-Case 'alloy'
    $case | Add-Member -NotePropertyMembers @{
        Bootstrap = Join-Path $case.DataDir 'brindlewave.alloy'
        Storage = Join-Path $case.DataDir 'data'
        Installer = Join-Path $case.ProgramDir "1.21.3/$installerName"
        Binary = Join-Path $case.Machine.ProgramFiles 'GrafanaLabs/Alloy/alloy-windows-amd64.exe'
    }
    Set-AlloyInstaller $case
    $case
}

# The installer double: its exit code, whether it creates the service, how that service starts.
function Set-AlloyInstaller($Case, [int]$ExitCode = 0, [switch]$NoService, [string]$StartBehaviour = 'Running') {
    $effect = if ($NoService) { '' } else { $installerEffect + "`n" + "`$m.services['alloy'].startBehaviour = '$StartBehaviour'" }
    Use-FakeMachine $Case.Machine { param($m) $m.programs[$installerName] = @{ exitCode = $ExitCode; effect = $effect } } | Out-Null
}

function Add-AlloyEnrollAnswer([string]$Token, [object[]]$Flags = @(), [string]$InstanceId = 'inst-alloy-1') {
    $body = ConvertTo-Json -Compress -InputObject ([ordered]@{ token = $Token; instance_id = $InstanceId; bootstrap = $bootstrapText; flags = $Flags })
    Add-ListenerAnswer $listener -Method POST -Path '/agent/v1/alloy/enroll' -Body $body
}

# A fresh case whose server answers the enrollment with this token (a test secret) and these flags.
function New-EnrollingCase([string]$Token, [object[]]$Flags = @()) {
    $case = New-AlloyCase
    Add-TestSecret $case.Machine $Token
    Add-AlloyEnrollAnswer $Token $Flags
    $case
}

function Get-InstallerCalls($Case) {
    , @((Use-FakeMachine $Case.Machine).calls | Where-Object { $_.program -like "*$installerName" })
}

function Read-AlloyState($Case) {
    Get-Content -Raw -LiteralPath $Case.StatePath | ConvertFrom-Json -AsHashtable
}

function Get-AlloyArguments($Case) {
    $value = Get-Value $Case.Machine $alloyKey 'Arguments'
    $value.type | Should -Be 'MultiString'
    @($value.data)
}

function Get-ExpectedArguments($Case, [string[]]$Flags = @()) {
    @('run', $Case.Bootstrap, "--storage.path=$($Case.Storage)") + $Flags
}

# Seeds an installed Alloy: its state, its bootstrap file, and (unless -NoService) the service and
# key its installer left behind, the service running.
function Set-AlloyInstalled($Case, [hashtable]$State, [switch]$NoService, [switch]$NoBootstrap) {
    New-Item -ItemType Directory -Force -Path $Case.DataDir | Out-Null
    [IO.File]::WriteAllText($Case.StatePath, (ConvertTo-Json $State -Compress))
    if (-not $NoBootstrap) { [IO.File]::WriteAllText($Case.Bootstrap, $bootstrapText) }
    if ($NoService) { return }
    Use-FakeMachine $Case.Machine {
        param($m)
        & ([scriptblock]::Create($installerEffect)) $m @()
        $m.services['alloy'].status = 'Running'
        $m.services['alloy'].processId = Add-FakeProcess $m 'Alloy'
    } | Out-Null
}

function New-AlloyState([string]$Version, [string[]]$Flags = @('--stability.level=generally-available'), [string]$AgentUrl = ($listener.Url + '/')) {
    $state = @{ agent_url = $AgentUrl; mode = 'enroll'; instance_id = 'inst-saved'; flags = $Flags }
    if ($Version) { $state.version = $Version }
    $state
}
