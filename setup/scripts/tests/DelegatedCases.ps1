# Shared by the delegated-install suites (Elastic Agent and the Brindlewave Agent): dot-source it in
# BeforeAll. The functions read $listener, the listener stand-in that the calling Describe starts.
#
# Both agents' own installers run as real processes: Elastic's elastic-agent.exe comes out of a
# test archive, the runner out of the setup.exe double's --extract-runner. Each is a shell file
# that runs program-double.ps1, so the fake machine's programs entry for its file name decides its
# lines and exit code, and its effect creates the agent's service and notes what the process saw of
# BRINDLEWAVE_ENROLLMENT_TOKEN in its own environment.

Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
Import-Module (Join-Path $PSScriptRoot 'ListenerStandIn.psm1') -Force
Import-Module (Join-Path $PSScriptRoot 'TestArchives.psm1') -Force
$retryLine = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
$installedLine = 'Installed. Confirm enrollment and health in Fleet > Agents.'
$alreadyInstalledLine = 'The agent is already installed. Keeping its identity; upgrades use its existing management path.'
$enrollmentToken = 'bwe_DelegatedTestEnrollment4567'
$uninstallRoot = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\'
$programDoubleScript = Join-Path $PSScriptRoot 'program-double.ps1'

$delegatedKinds = @{
    'elastic-agent' = @{ Label = 'Elastic Agent'; Service = 'Elastic Agent'; Program = 'elastic-agent.exe'; Version = '9.5.5' }
    'brindlewave-agent' = @{ Label = 'Brindlewave Agent'; Service = 'brindlewave-agent'; Program = 'brindlewave-agent.exe'; Version = '1.0.0-rc.10' }
}
$elasticRoot = 'elastic-agent-9.5.5-windows-x86_64'

# The shell file standing in for a native program.
function Get-ProgramDoubleText {
    "#!/bin/sh`nexec '$(Get-PwshPath)' -NoLogo -NoProfile -NonInteractive -File '$programDoubleScript' `"`$0`" `"`$@`"`n"
}

# Elastic's distribution as its archive lays it out: the launcher at the root, a versioned copy
# below data that must not be the one run.
function New-ElasticArchive {
    $launcher = "$elasticRoot/elastic-agent.exe"
    $versioned = "$elasticRoot/data/elastic-agent-1a2b3c/elastic-agent.exe"
    $files = [ordered]@{ $launcher = (Get-ProgramDoubleText); $versioned = "#!/bin/sh`nexit 99`n"; "$elasticRoot/elastic-agent.yml" = 'outputs: {}'; "$elasticRoot/LICENSE.txt" = 'Elastic License' }
    New-TestZip $files -Executable @($launcher, $versioned)
}
# Built once: the listener serves one archive per path, and a zip made a second later differs.
$elasticArchive = New-ElasticArchive

# A fresh machine for the kind. Elastic Agent's catalog names an archive the listener serves
# ($Expected: the bytes whose digest the catalog holds, for a mismatch); the Brindlewave Agent's
# runner double waits in the fake's state folder for --extract-runner.
function New-Case([string]$Kind, [byte[]]$Expected) {
    $machine = New-TestMachine (Join-Path $TestDrive ([guid]::NewGuid().ToString('N')))
    $settings = $delegatedKinds[$Kind]
    $programDir = Join-Path $machine.ProgramFiles "Brindlewave/$Kind"
    if ($Kind -eq 'elastic-agent') {
        $bytes = $elasticArchive
        if ($null -eq $Expected) { $Expected = $bytes }
        $member = Publish-TestArchive $listener $Kind $settings.Version $bytes -Expected $Expected -Algorithm SHA512
        $script = Get-RenderedSetupScript -Catalog (New-TestCatalog ([ordered]@{ $Kind = $member }))
        $installer = Join-Path $programDir "$($settings.Version)/elastic-agent.exe"
    }
    else {
        [IO.File]::WriteAllText((Join-Path $machine.FakeState 'runner-double'), (Get-ProgramDoubleText))
        $script = Get-RenderedSetupScript
        $installer = Join-Path $programDir 'brindlewave-agent.exe'
    }
    [pscustomobject]@{
        Kind = $Kind; Machine = $machine; Script = $script; Label = $settings.Label; Service = $settings.Service
        Program = $settings.Program; Version = $settings.Version; ProgramDir = $programDir; Installer = $installer
        DataDir = Join-Path $machine.ProgramData "Brindlewave/$Kind"
        StatePath = Join-Path $machine.ProgramData "Brindlewave/$Kind/installation.json"
        EntryKey = ($uninstallRoot + "Brindlewave-$Kind").ToLowerInvariant()
        SetupLog = Join-Path $machine.FakeState 'setup-exe.log'
        ProbeLog = Join-Path $machine.FakeState 'token-variable.log'
    }
}

# The agent's own installer: its lines, its exit code, and on success the service it creates.
function Set-AgentInstaller($Case, [int]$ExitCode = 0, [string[]]$Output = @(), [string[]]$Errors = @()) {
    $effect = @"
param(`$m, `$arguments)
`$value = [Environment]::GetEnvironmentVariable('BRINDLEWAVE_ENROLLMENT_TOKEN')
`$m['installerTokenVariable'] = if (`$null -eq `$value) { 'unset' } elseif (`$value -ceq '$enrollmentToken') { 'profile token' } else { 'other value' }
if ($ExitCode -eq 0) { Add-FakeService `$m '$($Case.Service)' '"C:\Program Files\$($Case.Label)\$($Case.Program)"' 'Automatic' 'Running' }
"@
    $double = [ordered]@{ exitCode = $ExitCode; output = @($Output); errors = @($Errors); effect = $effect }
    $program = $Case.Program
    Use-FakeMachine $Case.Machine { param($m) $m.programs[$program] = $double } | Out-Null
}

# Runs the install. -Probe wraps the frame's Write-Log so that every line also notes whether
# BRINDLEWAVE_ENROLLMENT_TOKEN is set in the script's own process at that moment (Get-ProbeLog).
function Invoke-Install($Case, [string]$AgentUrl = ($listener.Url + '/'), [switch]$Probe) {
    $standIns = ''
    if ($Probe) {
        $standIns = Join-Path $TestDrive 'token-variable-probe.ps1'
        [IO.File]::WriteAllText($standIns, @'
function Write-Log([string]$Text) {
    $seen = if ($null -eq [Environment]::GetEnvironmentVariable('BRINDLEWAVE_ENROLLMENT_TOKEN')) { 'unset' } else { 'set' }
    [IO.File]::AppendAllText((Join-Path $env:BW_FAKE_WINDOWS 'token-variable.log'), $seen + "`n")
    & (Get-Command -Name Write-Log -CommandType Function) $Text
}
'@)
    }
    Invoke-SetupScript $Case.Machine (New-InstallRequest $Case.Kind $AgentUrl $enrollmentToken) -Script $Case.Script -StandIns $standIns
}

function Get-ProbeLog($Case) { @(Get-Content -LiteralPath $Case.ProbeLog) }

function Get-InstallerCalls($Case) {
    @((Use-FakeMachine $Case.Machine).calls | Where-Object { (Split-Path -Leaf $_.program) -eq $Case.Program })
}

function Get-SetupExeCalls($Case) {
    if (Test-Path -LiteralPath $Case.SetupLog) { @(Get-Content -LiteralPath $Case.SetupLog) } else { @() }
}

# Seeds an earlier install of the kind: its state and, unless -NoService, the agent's service.
function Set-Installed($Case, [string]$AgentUrl = ($listener.Url + '/'), [switch]$NoService) {
    New-Item -ItemType Directory -Force -Path $Case.DataDir | Out-Null
    [IO.File]::WriteAllText($Case.StatePath, (ConvertTo-Json ([ordered]@{ agent_url = $AgentUrl; mode = 'enroll' }) -Compress))
    if (-not $NoService) { Add-AgentService $Case }
}

function Add-AgentService($Case) {
    $service = $Case.Service
    Use-FakeMachine $Case.Machine { param($m) Add-FakeService $m $service 'agent.exe' 'Automatic' 'Running' } | Out-Null
}

# The state as saved: its members in file order.
function Get-SavedState($Case) {
    Get-Content -Raw -LiteralPath $Case.StatePath | ConvertFrom-Json -AsHashtable
}

function Get-RemovalEntry($Case) {
    (Use-FakeMachine $Case.Machine).registry[$Case.EntryKey]
}

# Everything of the fake machine a refused or kept install must leave as it was.
function Get-MachineSnapshot($Case) {
    $state = Use-FakeMachine $Case.Machine
    ConvertTo-Json @{ services = $state.services; registry = $state.registry; tasks = $state.tasks; calls = $state.calls } -Depth 12
}

# What a successful delegated install leaves: a state of exactly agent_url and mode, the removal
# entry with the kind's version, the agent's own service and no task.
function Assert-Installed($Case, [string]$AgentUrl) {
    $state = Get-SavedState $Case
    @($state.Keys) | Should -BeExactly @('agent_url', 'mode')
    $state.agent_url | Should -BeExactly $AgentUrl
    $state.mode | Should -BeExactly 'enroll'
    $setup = Join-Path $Case.ProgramDir 'setup.exe'
    $entry = (Get-RemovalEntry $Case).values
    $entry.displayname.data | Should -BeExactly "$($Case.Label) (Brindlewave)"
    $entry.displayversion.data | Should -BeExactly $Case.Version
    $entry.quietuninstallstring.data | Should -BeExactly "`"$setup`" --uninstall $($Case.Kind) --quiet"
    $machine = Use-FakeMachine $Case.Machine
    @($machine.services.Keys) | Should -BeExactly @($Case.Service.ToLowerInvariant())
    $machine.tasks.Count | Should -Be 0
}
