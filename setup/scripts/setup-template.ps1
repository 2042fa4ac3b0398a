param($inputData)

# Brindlewave setup script. The setup executable fills the four upper-case placeholders with build
# constants, then runs this text under Windows PowerShell 5.1 with the request object as $inputData.
# Everything here must stay valid Windows PowerShell 5.1: no PowerShell 7 syntax, cmdlets or parameters.

# § Frame: global settings, output, per-kind settings, native programs, dispatch.

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Console]::OutputEncoding = New-Object Text.UTF8Encoding($false)
[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
$Script:Secrets = New-Object 'System.Collections.Generic.List[string]'

# This setup program's own version: the version recorded for the Brindlewave Agent it carries.
$setupVersion = '__VERSION__'

# Every output line goes through here, so that no token ever reaches the screen or a log.
function Write-Log([string]$Text) {
    foreach ($secret in $Script:Secrets) {
        if (-not [string]::IsNullOrEmpty($secret)) {
            $Text = $Text.Replace($secret, '[redacted]')
        }
    }
    [Console]::WriteLine($Text)
}

# Runs a native program and judges it by its exit code alone. Windows PowerShell wraps every line a
# native program writes to its error stream in an error record, which would end the run under "Stop".
# The command line is never written: callers pass enrollment tokens as arguments.
function Invoke-Checked([string]$Exe, [string[]]$Arguments) {
    $previousPreference = $ErrorActionPreference
    try {
        $ErrorActionPreference = 'Continue'
        & $Exe @Arguments 2>&1 | ForEach-Object { Write-Log ([string]$_) }
        $exitCode = $LASTEXITCODE
    }
    finally {
        $ErrorActionPreference = $previousPreference
    }
    if ($exitCode -ne 0) {
        throw ('A required operation failed (exit ' + $exitCode + ').')
    }
}

# Takes the setup lock without waiting. A previous holder that ended without releasing it (a crash,
# a killed process) leaves it abandoned; the lock is then ours all the same.
function Enter-SetupLock($Mutex) {
    try {
        return [bool]$Mutex.WaitOne(0)
    }
    catch [Threading.AbandonedMutexException] {
        return $true
    }
}

# The catalog entry of a kind for this machine's architecture. Vector and Alloy publish x64 builds
# only, which Arm64 machines run through emulation.
function Get-PayloadEntry([string]$Kind) {
    $architecture = '__ARCH__'
    if ($Kind -eq 'vector' -or $Kind -eq 'alloy') {
        if ('__ARCH__' -eq 'arm64') {
            Write-Log ($label + ' uses its upstream x64 build through Windows 11 emulation.')
        }
        $architecture = 'amd64'
    }
    return [pscustomobject]@{
        Architecture = $architecture
        Version = [string]$payloads.$Kind.version
        Entry = $payloads.$Kind.$architecture
    }
}

# Enroll request bodies (compact JSON); the collectors and Alloy each report their own version field.
function New-CollectorEnrollBody([string]$Version) {
    $body = [ordered]@{ hostname = [Net.Dns]::GetHostName(); os = 'windows'; arch = '__TARGET_ARCH__' }
    $body[$agent + '_version'] = $Version
    return (ConvertTo-Json -InputObject $body -Compress)
}

function New-AlloyEnrollBody([string]$Version) {
    $body = [ordered]@{ hostname = [Net.Dns]::GetHostName(); os = 'windows'; arch = '__TARGET_ARCH__'; alloy_version = $Version }
    return (ConvertTo-Json -InputObject $body -Compress)
}

# § Storage: protected folders, private files and the installation state.

$protectedFolderSddl = 'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
$administratorsSid = 'S-1-5-32-544'

# Makes sure the folder exists, owned by Administrators, with full access for SYSTEM and
# Administrators only, nothing inherited. A link anywhere on the path could redirect the private
# files elsewhere, so the whole existing path is checked before anything is created.
function Protect-Directory([string]$Path) {
    $current = $Path
    while ($current) {
        if (Test-Path -LiteralPath $current) {
            $item = Get-Item -LiteralPath $current -Force
            if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) {
                throw 'Setup paths must not contain junctions or symbolic links.'
            }
        }
        $parent = Split-Path -Parent $current
        if (-not $parent -or $parent -eq $current) {
            break
        }
        $current = $parent
    }
    New-Item -ItemType Directory -Force -Path $Path | Out-Null
    $security = New-Object Security.AccessControl.DirectorySecurity
    $security.SetSecurityDescriptorSddlForm($protectedFolderSddl)
    $security.SetOwner((New-Object Security.Principal.SecurityIdentifier($administratorsSid)))
    Set-Acl -LiteralPath $Path -AclObject $security
}

# Puts a finished file in place of the target. Where the target exists it is swapped in one step
# (Move-Item -Force would delete it first, and a crash in between would lose it).
function Move-IntoPlace([string]$Source, [string]$Target) {
    if (Test-Path -LiteralPath $Target -PathType Leaf) {
        # [NullString]: a plain $null would reach .NET as an empty backup file name.
        [IO.File]::Replace($Source, $Target, [NullString]::Value)
    }
    else {
        Move-Item -LiteralPath $Source -Destination $Target
    }
}

# Writes the whole file at once: a reader sees the old content or the new, never a part.
function Write-Private([string]$Path, [string]$Text) {
    $temporary = $Path + '.' + [Guid]::NewGuid().ToString('N') + '.new'
    [IO.File]::WriteAllText($temporary, $Text, (New-Object Text.UTF8Encoding($false)))
    Move-IntoPlace $temporary $Path
}

function Read-State {
    if (-not (Test-Path -LiteralPath $statePath -PathType Leaf)) {
        return $null
    }
    $state = Get-Content -LiteralPath $statePath -Raw -Encoding UTF8 | ConvertFrom-Json
    if ($null -ne $state.PSObject.Properties['token']) {
        $Script:Secrets.Add([string]$state.token)
    }
    return $state
}

function Save-State($Value) {
    Write-Private $statePath (ConvertTo-Json -InputObject $Value -Depth 8 -Compress)
}

# § Run

$kinds = @{
    'telegraf' = @{ Label = 'Telegraf'; Service = 'brindlewave-telegraf' }
    'vector' = @{ Label = 'Vector'; Service = 'vector' }
    'elastic-agent' = @{ Label = 'Elastic Agent'; Service = 'Elastic Agent' }
    'brindlewave-agent' = @{ Label = 'Brindlewave Agent'; Service = 'brindlewave-agent' }
    'alloy' = @{ Label = 'Alloy'; Service = 'Alloy' }
}

$mutex = $null
$ownsMutex = $false
try {
    $agent = [string]$inputData.agent
    if ($agent -notin $kinds.Keys) {
        throw 'Unknown agent kind.'
    }
    # The kind's own spelling, so that every name below is the same whatever case the request used.
    $agent = @($kinds.Keys | Where-Object { $_ -eq $agent })[0]
    $label = $kinds[$agent].Label
    $serviceName = $kinds[$agent].Service
    $taskName = 'Brindlewave-' + $agent + '-activation'
    $watchdogName = 'Brindlewave-' + $agent + '-watchdog'
    $programDir = Join-Path $env:ProgramFiles ('Brindlewave\' + $agent)
    $dataDir = Join-Path $env:ProgramData ('Brindlewave\' + $agent)
    $statePath = Join-Path $dataDir 'installation.json'

    $action = [string]$inputData.action
    if ($action -eq 'watch') {
        Watch-Service
        exit 0
    }

    $payloads = '__PAYLOADS__' | ConvertFrom-Json

    $mutex = New-Object Threading.Mutex($false, ('Global\Brindlewave-Setup-' + $agent))
    if (-not (Enter-SetupLock $mutex)) {
        throw 'Another setup operation is already running for this agent.'
    }
    $ownsMutex = $true

    Protect-Directory (Join-Path $env:ProgramData 'Brindlewave')
    Protect-Directory $dataDir
    New-Item -ItemType Directory -Force -Path $programDir | Out-Null

    Write-Log ($label + ' setup for Windows __ARCH__.')

    switch ($action) {
        'install' {
            $Profile = $inputData.profile
            $Script:Secrets.Add([string]$Profile.enrollment_token)
            if ($agent -eq 'telegraf' -or $agent -eq 'vector') {
                Install-Collector $Profile
            }
            elseif ($agent -eq 'alloy') {
                Install-Alloy $Profile
            }
            else {
                Install-Delegated $Profile
            }
        }
        'activate' {
            Activate (Read-State)
        }
        'uninstall' {
            Remove-Agent ([bool]$inputData.purge)
        }
        default {
            throw 'Unknown setup operation.'
        }
    }

    Write-Log 'Setup finished.'
    exit 0
}
catch {
    Write-Log ('Setup failed: ' + $_.Exception.Message)
    Write-Log 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    exit 1
}
finally {
    if ($null -ne $mutex) {
        if ($ownsMutex) {
            $mutex.ReleaseMutex()
        }
        $mutex.Dispose()
    }
}
