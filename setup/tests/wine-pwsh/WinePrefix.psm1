# The Wine prefix of the Windows-side script suite (scripts/install-wine-pwsh.sh): runs PowerShell
# for Windows there as setup.exe runs Windows PowerShell (arguments, command text, envelope on
# standard input) and reads what a run left on the machine: registry values with their types,
# services, files. Everything here runs Wine programs under the prefix's own wineserver.

Set-StrictMode -Version Latest

Import-Module (Join-Path $PSScriptRoot '../../scripts/tests/Harness.psm1')

$script:Prefix = $env:BW_WINE_PWSH_PREFIX
$script:Drive = Join-Path $script:Prefix 'drive_c'
$script:RunDir = Join-Path $script:Drive 'winrun'

function Get-WineDrive { $script:Drive }
# C:\winrun: setup.exe, the shims, the envelope and the stand-ins' log.
function Get-WineRunDir { $script:RunDir }

# The prefix's Wine environment for this process and every Wine process it starts.
function Enter-WinePrefix {
    if (-not (Test-Path -LiteralPath (Join-Path $script:Drive 'pwsh/pwsh.exe'))) {
        throw "No PowerShell in $script:Prefix; run scripts/install-wine-pwsh.sh."
    }
    $env:WINEPREFIX = $script:Prefix
    $env:WINEDEBUG = '-all'
    $env:WINEDLLOVERRIDES = 'mshtml='
    $env:DOTNET_EnableWriteXorExecute = '0'
    # Services an interrupted run left behind would start with Wine, and one that never leaves
    # Start Pending holds Wine's service manager at its start: they go while Wine is down.
    & sh -c 'wineserver -k </dev/null >/dev/null 2>&1; wineserver -w </dev/null >/dev/null 2>&1'
    Remove-OfflineServices
    # A persistent wineserver, and the service manager started with no terminal of ours, so that no
    # service it starts later holds a pipe or terminal of a run open.
    & sh -c 'wineserver -p </dev/null >/dev/null 2>&1; wine sc query eventlog </dev/null >/dev/null 2>&1'
    # Wine's desktop process likewise: started by a run's program it would inherit that program's
    # pipes (setup.exe's pipe to PowerShell) and hold them open after the run.
    $script:SuiteHelpers = @(
        Start-SuiteHelper 'desktop-keeper-standin.exe'
        # Wine's service manager never notices a service process that ended; Windows' does.
        Start-SuiteHelper 'service-exit-watcher-standin.exe')
    New-Item -ItemType Directory -Force -Path $script:RunDir | Out-Null
}
$script:SuiteHelpers = @()

# A helper program of the suite, started with no handle of a run; it runs until its standard input
# is closed.
function Start-SuiteHelper([string]$Program) {
    $start = [Diagnostics.ProcessStartInfo]::new('wine')
    $start.ArgumentList.Add((Join-Path $env:BW_WINDOWS_BUILD_DIR "setup/tests/wine-pwsh/$Program"))
    $start.UseShellExecute = $false
    $start.RedirectStandardInput = $true
    [Diagnostics.Process]::Start($start)
}

# The suite's services deleted from the stopped prefix's registry file (system.reg).
$script:SuiteServices = @('vector', 'brindlewave-telegraf', 'Alloy', 'brindlewave-agent', 'Elastic Agent')
function Remove-OfflineServices {
    $file = Join-Path $script:Prefix 'system.reg'
    $sections = [regex]::Split([IO.File]::ReadAllText($file), '(?m)^(?=\[)')
    $names = ($script:SuiteServices | ForEach-Object { [regex]::Escape($_) }) -join '|'
    $kept = @($sections | Where-Object { $_ -notmatch ('^\[System\\\\CurrentControlSet\\\\Services\\\\(' + $names + ')(\\\\|\])') })
    if ($kept.Count -ne $sections.Count) { [IO.File]::WriteAllText($file, $kept -join '') }
}

# Ends the prefix's processes whose command line starts with $Program (a Windows path prefix).
function Stop-WineProcesses([string]$Program) {
    foreach ($process in Get-ChildItem /proc -Directory | Where-Object { $_.Name -match '^\d+$' }) {
        try {
            $commandLine = [IO.File]::ReadAllText("$($process.FullName)/cmdline")
            if (-not $commandLine.StartsWith($Program, [StringComparison]::OrdinalIgnoreCase)) { continue }
            $environment = [IO.File]::ReadAllText("$($process.FullName)/environ").Split([char]0)
            if ($environment -contains "WINEPREFIX=$script:Prefix") { & kill -9 $process.Name 2>$null }
        }
        catch { continue }  # a process that ended meanwhile
    }
}

function Exit-WinePrefix {
    foreach ($helper in $script:SuiteHelpers) {
        $helper.StandardInput.Close()
        if (-not $helper.WaitForExit(30000)) { $helper.Kill() }
        $helper.Dispose()
    }
    $script:SuiteHelpers = @()
    & sh -c 'wineserver -k </dev/null >/dev/null 2>&1'
}

# A Wine program run to its end: exit status and output lines (standard output and error).
function Invoke-WineProgram([Parameter(Mandatory)][string]$Program, [string[]]$Arguments = @()) {
    $output = & sh -c 'exec wine "$@" </dev/null 2>&1' sh $Program @Arguments
    [pscustomobject]@{ ExitCode = $LASTEXITCODE; Lines = @($output | ForEach-Object { ([string]$_).TrimEnd("`r") }) }
}

# A Linux path inside the prefix's C: drive as Windows sees it.
function ConvertTo-WindowsPath([string]$Path) {
    $full = [IO.Path]::GetFullPath($Path)
    if (-not $full.StartsWith($script:Drive)) { throw "$Path is not on the prefix's C: drive." }
    'C:' + $full.Substring($script:Drive.Length).Replace('/', '\')
}

# pwsh.exe under Wine with setup.exe's arguments: -NoLogo -NoProfile -NonInteractive -OutputFormat
# Text -Command <text>, the envelope file on standard input, standard output to a file. PowerShell
# needs a console under Wine, and Wine gives one only to a process with a terminal: standard error
# is the terminal of script(1), whose stream this process reads as the run's error lines. Wine's
# console wraps its lines at the terminal's width, which would cut a token in two across lines, so
# the terminal is made wider than any line a run writes.
function Start-WinePwsh([Parameter(Mandatory)][string]$CommandText, [Parameter(Mandatory)][string]$Envelope, [hashtable]$Environment = @{}) {
    $dir = Join-Path ([IO.Path]::GetTempPath()) ('bw-wine-pwsh-' + [guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $dir | Out-Null
    $stdin = Join-Path $dir 'envelope.json'
    [IO.File]::WriteAllText($stdin, $Envelope, [Text.UTF8Encoding]::new($false))
    $start = [Diagnostics.ProcessStartInfo]::new('script')
    $shell = 'stty cols 4000 rows 50; exec wine "C:\pwsh\pwsh.exe" -NoLogo -NoProfile -NonInteractive -OutputFormat Text -Command "$BW_COMMAND_TEXT" <"$BW_STDIN" >"$BW_STDOUT"'
    foreach ($argument in @('-qec', $shell, '/dev/null')) { $start.ArgumentList.Add($argument) }
    $start.UseShellExecute = $false
    $start.RedirectStandardInput = $true
    $start.RedirectStandardOutput = $true
    $start.Environment['BW_COMMAND_TEXT'] = $CommandText
    $start.Environment['BW_STDIN'] = $stdin
    $start.Environment['BW_STDOUT'] = Join-Path $dir 'stdout'
    foreach ($name in $Environment.Keys) { $start.Environment[$name] = $Environment[$name] }
    $process = [Diagnostics.Process]::Start($start)
    $process.StandardInput.Close()
    [pscustomobject]@{ Process = $process; Terminal = $process.StandardOutput.ReadToEndAsync(); Dir = $dir }
}

# The text of Wine's console on a terminal: titles and control sequences removed, except that a
# cursor moved forward over N columns (how it writes the spaces of a native program's lines) stands
# for N spaces.
function ConvertFrom-ConsoleStream([string]$Stream) {
    $spaced = [regex]::Replace($Stream, "`e\[(\d*)C", { param($m) ' ' * [Math]::Max(1, [int]('0' + $m.Groups[1].Value)) })
    $spaced -replace "`e\][^`a]*`a", '' -replace "`e\[[0-9;?]*[A-Za-z]", ''
}

# Waits for a run: its exit code, standard output lines and the error lines of its terminal (Wine's
# and the console's control sequences removed).
function Wait-WinePwsh([Parameter(Mandatory)]$Run, [int]$TimeoutSeconds = 300) {
    try {
        if (-not $Run.Process.WaitForExit($TimeoutSeconds * 1000)) {
            $Run.Process.Kill($true)
            throw "PowerShell under Wine did not end within $TimeoutSeconds seconds."
        }
        $Run.Process.WaitForExit()
        $stdout = Join-Path $Run.Dir 'stdout'
        $output = if (Test-Path -LiteralPath $stdout) { [IO.File]::ReadAllText($stdout) } else { '' }
        $terminal = ConvertFrom-ConsoleStream $Run.Terminal.Result
        [pscustomobject]@{
            ExitCode = $Run.Process.ExitCode
            Output = @(Split-OutputLines $output)
            Errors = @(Split-OutputLines $terminal | ForEach-Object { $_.TrimEnd("`r") } |
                    Where-Object { $_ -and $_ -notlike 'wine: Read access denied for device*' })
        }
    }
    finally {
        $Run.Process.Dispose()
        Remove-Item -LiteralPath $Run.Dir -Recurse -Force -ErrorAction SilentlyContinue
    }
}

# The values of a registry key as reg.exe reports them: name -> type (REG_SZ, REG_EXPAND_SZ,
# REG_MULTI_SZ as "a\0b", REG_DWORD as 0x..) and data; $null when the key does not exist.
function Get-WineRegistryKey([Parameter(Mandatory)][string]$Key) {
    $query = Invoke-WineProgram reg @('query', $Key)
    if ($query.ExitCode -ne 0) { return $null }
    $values = [ordered]@{}
    foreach ($line in $query.Lines) {
        if ($line -match '^    (.+?)    (REG_[A-Z_]+)    ?(.*)$') {
            $values[$Matches[1]] = [pscustomobject]@{ Type = $Matches[2]; Data = $Matches[3] }
        }
    }
    $values
}

# The state word the service manager reports (RUNNING, STOPPED, START_PENDING), $null for no service.
function Get-WineServiceState([Parameter(Mandatory)][string]$Name) {
    $query = Invoke-WineProgram sc @('query', $Name)
    $line = @($query.Lines | Where-Object { $_ -match '^\s*STATE\s*:' })
    if ($line.Count -eq 0) { return $null }
    ($line[0] -split '\s+' | Where-Object { $_ })[-1]
}

# Waits until $Condition holds, at most $Seconds.
function Wait-Until([scriptblock]$Condition, [string]$What, [int]$Seconds = 60) {
    $deadline = [DateTime]::UtcNow.AddSeconds($Seconds)
    while (-not (& $Condition)) {
        if ([DateTime]::UtcNow -gt $deadline) { throw "Timed out waiting for $What." }
        Start-Sleep -Milliseconds 200
    }
}

# Stops and deletes a service, if there is one (a leftover of an earlier run of the suite).
function Remove-WineService([Parameter(Mandatory)][string]$Name) {
    $state = Get-WineServiceState $Name
    if ($null -eq $state) { return }
    if ($state -eq 'START_PENDING') {
        # A starting service takes no stop control: end the stand-ins' processes.
        Stop-WineProcesses 'C:\Program Files\'
    }
    Invoke-WineProgram sc @('stop', $Name) | Out-Null
    Wait-Until { (Get-WineServiceState $Name) -in @('STOPPED', $null) } "service $Name to stop"
    Invoke-WineProgram sc @('delete', $Name) | Out-Null
    Wait-Until { $null -eq (Get-WineServiceState $Name) } "service $Name to go"
}

Export-ModuleMember -Function Get-WineDrive, Get-WineRunDir, Enter-WinePrefix, Exit-WinePrefix, Invoke-WineProgram, ConvertTo-WindowsPath,
    Start-WinePwsh, Wait-WinePwsh, Get-WineRegistryKey, Get-WineServiceState, Wait-Until, Remove-WineService
