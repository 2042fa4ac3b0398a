# Shared by the collector suites: dot-source it in BeforeAll. The functions read $listener, the
# listener stand-in that the calling Describe block starts.

Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
Import-Module (Join-Path $PSScriptRoot 'ListenerStandIn.psm1') -Force
Import-Module (Join-Path $PSScriptRoot 'TestArchives.psm1') -Force
$retryLine = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
$runningLine = 'The service is running. Confirm its heartbeat in Fleet > Agents.'
$waitingLine = 'Installed; waiting for configuration (HTTP 404). Setup will retry each minute.'
$enrollmentToken = 'bwe_CollectorTestEnrollment0123'
$keySddl = 'D:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)'
$uninstallRoot = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\'

$archives = @{
    telegraf = [ordered]@{ 'telegraf-1.40.2/telegraf.exe' = 'telegraf 1.40.2'; 'telegraf-1.40.2/telegraf.conf' = 'example'; 'telegraf-1.40.2/LICENSE' = 'MIT' }
    vector = [ordered]@{ 'vector-x86_64-pc-windows-msvc/bin/vector.exe' = 'vector 0.60.0'; 'vector-x86_64-pc-windows-msvc/LICENSE.txt' = 'MPL' }
}
$versions = @{ telegraf = '1.40.2'; vector = '0.60.0' }
$services = @{ telegraf = 'brindlewave-telegraf'; vector = 'vector' }

# A fresh machine and a script whose catalog points at archives the listener serves.
function New-Case([string]$Kind) {
    $machine = New-TestMachine (Join-Path $TestDrive ([guid]::NewGuid().ToString('N')))
    $member = Publish-TestArchive $listener $Kind $versions[$Kind] (New-TestZip $archives[$Kind])
    [pscustomobject]@{
        Kind = $Kind; Machine = $machine; Service = $services[$Kind]
        Script = Get-RenderedSetupScript -Catalog (New-TestCatalog ([ordered]@{ $Kind = $member }))
        ProgramDir = Join-Path $machine.ProgramFiles "Brindlewave/$Kind"
        DataDir = Join-Path $machine.ProgramData "Brindlewave/$Kind"
        Exe = Join-Path $machine.ProgramFiles "Brindlewave/$Kind/$($versions[$Kind])/$Kind.exe"
        StatePath = Join-Path $machine.ProgramData "Brindlewave/$Kind/installation.json"
        ConfigUrl = $listener.Url + "/agent/v1/$Kind/config"
    }
}

function Invoke-Install($Case, [string]$Mode = 'enroll', [string]$AgentUrl = ($listener.Url + '/'), [hashtable]$Environment = @{}) {
    Invoke-SetupScript $Case.Machine (New-InstallRequest $Case.Kind $AgentUrl $enrollmentToken $Mode) -Script $Case.Script -Environment $Environment
}

function Add-EnrollAnswer([string]$Kind, [string]$Token, [string]$InstanceId = 'inst-7f3a') {
    Add-ListenerAnswer $listener -Method POST -Path "/agent/v1/$Kind/enroll" -Body (ConvertTo-Json @{ token = $Token; instance_id = $InstanceId } -Compress)
}

function Get-Requests([string]$Method, [string]$Like) {
    @(Get-ListenerRequests $listener | Where-Object { $_.Method -eq $Method -and $_.Path -like $Like })
}

function Get-Value($Machine, [string]$Key, [string]$Name) {
    $state = Use-FakeMachine $Machine
    $record = $state.registry[$Key.ToLowerInvariant()]
    if ($null -eq $record) { return $null }
    $record.values[$Name.ToLowerInvariant()]
}

function Get-ServiceKey($Case) { 'HKLM:\SYSTEM\CurrentControlSet\Services\' + $Case.Service }

# Seeds an installed collector: its state and a running service whose command is $Command.
function Set-Installed($Case, [hashtable]$State, [string]$Command) {
    New-Item -ItemType Directory -Force -Path $Case.DataDir | Out-Null
    [IO.File]::WriteAllText($Case.StatePath, (ConvertTo-Json $State -Compress))
    $service = $Case.Service
    Use-FakeMachine $Case.Machine {
        param($m)
        Add-FakeService $m $service $Command
        $m.services[$service.ToLowerInvariant()].status = 'Running'
        $m.services[$service.ToLowerInvariant()].processId = Add-FakeProcess $m $service
    } | Out-Null
}

function New-SavedState($Case, [string]$Token, [string]$Mode = 'enroll', [string]$AgentUrl = ($listener.Url + '/')) {
    @{ token = $Token; instance_id = 'inst-saved'; config_url = $Case.ConfigUrl; agent_url = $AgentUrl; mode = $Mode; user_agent = 'Telegraf/1.39.0' }
}

# The machine apart from what every run does: the protection of the data folders and the run's
# outcome event.
function Get-MachineText($Machine) {
    $state = Use-FakeMachine $Machine
    Remove-RunTraces $state
    foreach ($path in @($state.acls.Keys)) { if ($path -notlike 'registry:*') { $state.acls.Remove($path) } }
    ConvertTo-Json $state -Depth 12
}

# The enroll request as every enrolling kind sends it: the enrollment token as bearer, JSON both
# ways, and a body of exactly the host's facts plus the agent's version under its own key.
function Assert-EnrollRequest($Request, [string]$VersionKey, [string]$Version) {
    $Request.Headers['Authorization'] | Should -BeExactly "Bearer $enrollmentToken"
    $Request.Headers['Accept'] | Should -BeExactly 'application/json'
    $Request.Headers['Content-Type'] | Should -BeLike 'application/json*'
    $body = $Request.Body | ConvertFrom-Json -AsHashtable
    $body.Keys | Sort-Object | Should -BeExactly (@('arch', 'hostname', 'os', $VersionKey) | Sort-Object)
    $body.os, $body.arch, $body[$VersionKey] | Should -BeExactly @('windows', 'x86_64', $Version)
    $body.hostname | Should -BeExactly ([Net.Dns]::GetHostName())
}

# An install that must be refused before it changes anything: the opening line, the failure and
# the retry line; no request reaches the server; the fake machine, the state file and the program
# directory stay exactly as they were.
function Assert-RefusedUnchanged($Case, [string]$Label, [string]$Message) {
    $stateBefore = if (Test-Path -LiteralPath $Case.StatePath) { [IO.File]::ReadAllBytes($Case.StatePath) } else { $null }
    $machineBefore = Get-MachineText $Case.Machine
    $result = Invoke-Install $Case
    $result.ExitCode | Should -Be 1
    $result.Lines | Should -BeExactly @("$Label setup for Windows amd64.", "Setup failed: $Message", $retryLine)
    Get-ListenerRequests $listener | Should -BeNullOrEmpty
    Get-MachineText $Case.Machine | Should -BeExactly $machineBefore
    if ($null -eq $stateBefore) { Test-Path -LiteralPath $Case.StatePath | Should -BeFalse }
    else { [IO.File]::ReadAllBytes($Case.StatePath) | Should -Be $stateBefore }
    @(Get-ChildItem -LiteralPath $Case.ProgramDir) | Should -BeNullOrEmpty
}
