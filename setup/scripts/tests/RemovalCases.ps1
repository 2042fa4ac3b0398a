# Shared by the removal suites: an installed agent of any kind seeded straight into a fake machine
# (state, service, removal entry, tasks, event source, program and data files, the agents' own
# uninstallers as doubles), and the uninstall request. Dot-sourced inside BeforeAll.

Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
$retryLine = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
$removedLine = 'Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes.'
$retainedLine = 'Protected enrollment state was retained for repair. Use --purge to remove credentials.'
$notOwnedLine = 'Setup failed: No installation owned by Brindlewave Setup was found.'
$uninstallRoot = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\'
$alloyKey = 'HKLM:\SOFTWARE\GrafanaLabs\Alloy'

$kinds = @{
    'telegraf' = @{ Label = 'Telegraf'; Service = 'brindlewave-telegraf'; Version = '1.40.2'; Token = 'bwt_RemovalTelegrafToken-01' }
    'vector' = @{ Label = 'Vector'; Service = 'vector'; Version = '0.60.0'; Token = 'bwv_RemovalVectorToken-02' }
    'elastic-agent' = @{ Label = 'Elastic Agent'; Service = 'Elastic Agent'; Version = '9.5.5'; Token = $null }
    'brindlewave-agent' = @{ Label = 'Brindlewave Agent'; Service = 'brindlewave-agent'; Version = '1.0.0-rc.10'; Token = $null }
    'alloy' = @{ Label = 'Alloy'; Service = 'Alloy'; Version = '1.21.3'; Token = $null }
}

# Program files of every installed kind: the removal program, the current and an older version
# folder with nested and hidden content, a hidden folder, and a setup.exe that is not the removal program.
$programTree = [ordered]@{
    'setup.exe' = 'the removal program'
    '{version}/agent.exe' = 'agent'
    '{version}/LICENSE' = 'licence'
    '{version}/.hidden' = 'hidden file'
    '{version}/setup.exe' = 'a copy inside a version folder'
    '0.9.0/nested/deep/lib.dll' = 'older version'
    '0.9.0/nested/.cache/entry' = 'hidden folder inside'
    '.staging/partial' = 'hidden folder'
}

function New-RemovalCase([string]$Kind) {
    $machine = New-TestMachine (Join-Path $TestDrive ([guid]::NewGuid().ToString('N')))
    $settings = $kinds[$Kind]
    if ($settings.Token) { Add-TestSecret $machine $settings.Token }
    $programDir = Join-Path $machine.ProgramFiles "Brindlewave/$Kind"
    [pscustomobject]@{
        Kind = $Kind; Machine = $machine; Label = $settings.Label; Service = $settings.Service; Version = $settings.Version
        ProgramDir = $programDir
        DataDir = Join-Path $machine.ProgramData "Brindlewave/$Kind"
        StatePath = Join-Path $machine.ProgramData "Brindlewave/$Kind/installation.json"
        Entry = $uninstallRoot + 'Brindlewave-' + $Kind
        AlloyDir = Join-Path $machine.ProgramFiles 'GrafanaLabs/Alloy'
        ElasticExe = Join-Path $machine.ProgramFiles 'Elastic/Agent/elastic-agent.exe'
        RunnerExe = Join-Path $programDir 'brindlewave-agent.exe'
    }
}

function Write-TestFile([string]$Path, [string]$Text) {
    New-Item -ItemType Directory -Force -Path (Split-Path -Parent $Path) | Out-Null
    [IO.File]::WriteAllText($Path, $Text)
}

# A native program double for an agent's own uninstaller: it logs its arguments to
# <fake state>/<name>.log, writes one line and exits with the code in <name>.exit (default 0).
function New-UninstallerDouble([string]$Path) {
    $name = Split-Path -Leaf $Path
    Write-TestFile $Path ("#!/bin/sh`nprintf '%s\n' `"`$*`" >> `"`$BW_FAKE_WINDOWS/$name.log`"`n" +
        "echo '$name`: removing the agent'`ncode=0`n[ -f `"`$BW_FAKE_WINDOWS/$name.exit`" ] && code=`$(cat `"`$BW_FAKE_WINDOWS/$name.exit`")`nexit `"`$code`"`n")
    & chmod +x $Path
}

function Get-UninstallerCalls($Case, [string]$Name) {
    $log = Join-Path $Case.Machine.FakeState "$Name.log"
    if (-not (Test-Path -LiteralPath $log)) { return @() }
    @(Get-Content -LiteralPath $log)
}

function Set-UninstallerExit($Case, [string]$Name, [int]$Code) {
    $file = Join-Path $Case.Machine.FakeState "$Name.exit"
    if ($Code -eq 0) { Remove-Item -LiteralPath $file -ErrorAction SilentlyContinue } else { Set-Content -LiteralPath $file -Value $Code }
}

# Alloy's uninstaller as the fake's program double: run in place, it removes the service, the
# registry key (unless -LeavesKey) and the binary, but cannot delete itself.
function Set-AlloyUninstaller($Case, [int]$ExitCode, [switch]$LeavesKey) {
    $effect = if ($ExitCode -ne 0) { $null } else {
        'param($m, $arguments)
        $folder = $arguments[0].Substring(''/S _?=''.Length)
        $m.services.Remove(''alloy'')
        $m.registry.Remove(''hklm:\system\currentcontrolset\services\alloy'')
        [IO.File]::Delete((Join-Path $folder ''alloy-windows-amd64.exe''))'
    }
    if ($effect -and -not $LeavesKey) { $effect += "`n" + '$m.registry.Remove(''hklm:\software\grafanalabs\alloy'')' }
    Use-FakeMachine $Case.Machine { param($m) $m.programs['uninstall.exe'] = @{ exitCode = $ExitCode; effect = $effect } } | Out-Null
}

function New-SeededState($Case) {
    $agentUrl = 'https://fleet.example/'
    switch ($Case.Kind) {
        { $_ -in 'telegraf', 'vector' } {
            return [ordered]@{ token = $kinds[$Case.Kind].Token; instance_id = 'inst-removal'; config_url = "https://fleet.example/agent/v1/$($Case.Kind)/config"
                agent_url = $agentUrl; mode = 'enroll'; user_agent = "$($Case.Label)/$($Case.Version)" }
        }
        'alloy' { return [ordered]@{ agent_url = $agentUrl; mode = 'enroll'; instance_id = 'inst-alloy'; flags = @('--stability.level=generally-available'); version = $Case.Version } }
        default { return [ordered]@{ agent_url = $agentUrl; mode = 'enroll' } }
    }
}

# An installed agent of the case's kind, as its install leaves the machine, beside neighbours that
# removal must not touch: another program's task, removal entry and service, and the shared folder.
# -NoState leaves out installation.json only.
function Set-InstalledAgent($Case, [switch]$NoState) {
    if (-not $NoState) { Write-TestFile $Case.StatePath (ConvertTo-Json (New-SeededState $Case) -Compress) }
    Write-TestFile (Join-Path $Case.DataDir "$($Case.Kind)-$($Case.Version)-amd64.zip") 'cached archive'
    switch ($Case.Kind) {
        'vector' { Write-TestFile (Join-Path $Case.DataDir 'bootstrap.toml') "Authorization = `"Bearer $($kinds.vector.Token)`"" }
        'alloy' {
            Write-TestFile (Join-Path $Case.DataDir 'brindlewave.alloy') 'bootstrap'
            Write-TestFile (Join-Path $Case.DataDir 'data/wal/00000001') 'storage'
            Write-TestFile (Join-Path $Case.AlloyDir 'alloy-windows-amd64.exe') 'alloy'
            Write-TestFile (Join-Path $Case.AlloyDir 'uninstall.exe') 'uninstaller'
            Set-AlloyUninstaller $Case 0
        }
        'elastic-agent' { New-UninstallerDouble $Case.ElasticExe }
        'brindlewave-agent' { New-UninstallerDouble $Case.RunnerExe }
    }
    foreach ($name in $programTree.Keys) {
        Write-TestFile (Join-Path $Case.ProgramDir $name.Replace('{version}', $Case.Version)) $programTree[$name]
    }

    $setup = Join-Path $Case.ProgramDir 'setup.exe'
    Use-FakeMachine $Case.Machine {
        param($m)
        foreach ($key in @($case.Entry, ($uninstallRoot + 'Contoso Backup'))) {
            New-FakeRegistryKey $m $key
            Set-FakeRegistryValue $m $key 'UninstallString' 'String' ('"' + $setup + '" --uninstall ' + $case.Kind)
        }
        $m.tasks['contoso-backup'] = [ordered]@{ name = 'Contoso-Backup' }
        Add-FakeService $m 'ContosoBackup' '"C:\Program Files\Contoso\backup.exe"' -Status 'Running'
        if ($case.Kind -in 'telegraf', 'vector') {
            $m.tasks["brindlewave-$($case.Kind)-activation"] = [ordered]@{ name = "Brindlewave-$($case.Kind)-activation" }
            Add-FakeService $m $case.Service ('"' + (Join-Path $case.ProgramDir "$($case.Version)/agent.exe") + '"') -Status 'Running'
            $m.services[$case.Service.ToLowerInvariant()].processId = Add-FakeProcess $m $case.Service
        }
        if ($case.Kind -eq 'vector') { $m.tasks['brindlewave-vector-watchdog'] = [ordered]@{ name = 'Brindlewave-vector-watchdog' } }
        if ($case.Kind -eq 'telegraf') { $m.eventSources['brindlewave-telegraf'] = [ordered]@{ source = 'brindlewave-telegraf'; log = 'Application' } }
        if ($case.Kind -eq 'alloy') {
            Add-FakeService $m 'Alloy' '"C:\Program Files\GrafanaLabs\Alloy\alloy-service-windows-amd64.exe"' -Status 'Running'
            New-FakeRegistryKey $m $alloyKey
            Set-FakeRegistryValue $m $alloyKey 'Arguments' 'MultiString' @('run')
        }
    } | Out-Null
}

function Invoke-Removal($Case, [bool]$Purge) {
    Invoke-SetupScript $Case.Machine ([ordered]@{ action = 'uninstall'; agent = $Case.Kind; purge = $Purge })
}

# The lines of a run that got through: the opening line, what the agent's own uninstaller wrote,
# the closing lines.
function Get-RemovedLines($Case, [bool]$Purge) {
    $lines = @("$($Case.Label) setup for Windows amd64.") + @(Get-UninstallerLines $Case) + @($removedLine)
    if (-not $Purge) { $lines += $retainedLine }
    $lines + @('Setup finished.')
}

function Get-UninstallerLines($Case) {
    switch ($Case.Kind) {
        'elastic-agent' { return @('elastic-agent.exe: removing the agent') }
        'brindlewave-agent' { return @('brindlewave-agent.exe: removing the agent') }
    }
    @()
}

# Relative paths below $Root, hidden items included, each with its content for files.
function Get-Tree([string]$Root) {
    if (-not (Test-Path -LiteralPath $Root)) { return @() }
    $full = (Get-Item -LiteralPath $Root -Force).FullName.TrimEnd('/')
    @(Get-ChildItem -LiteralPath $Root -Recurse -Force | ForEach-Object {
            $relative = $_.FullName.Substring($full.Length + 1)
            if ($_.PSIsContainer) { $relative + '/' } else { $relative + ' = ' + [IO.File]::ReadAllText($_.FullName) }
        } | Sort-Object)
}

# Everything removal could touch: the fake machine (without the folder protection that every run
# applies) and the program, data and upstream program folders.
function Get-MachineSnapshot($Case) {
    $state = Use-FakeMachine $Case.Machine
    # Every run leaves its traces: the outcome event with its source, the run log.
    Remove-RunTraces $state
    foreach ($path in @($state.acls.Keys)) { if ($path -notlike 'registry:*') { $state.acls.Remove($path) } }
    $data = @(Get-Tree $Case.Machine.ProgramData | Where-Object { $_ -notlike 'Brindlewave/logs*' })
    (ConvertTo-Json $state -Depth 12) + "`n" + ((@(Get-Tree $Case.Machine.ProgramFiles) + $data) -join "`n")
}

function Set-LockedFiles($Case, [string[]]$Paths) {
    Use-FakeMachine $Case.Machine { param($m) $m.lockedFiles = @($Paths) } | Out-Null
}
