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
    Add-RunLogLine $Text
    [Console]::WriteLine($Text)
}

# A failure in its own words. PowerShell wraps what a .NET method or property throws in its own
# exception ('Exception calling "WaitForStatus" with "2" argument(s): "..."'); the wrapped one says
# what happened.
function Get-FailureText($Failure) {
    $exception = $Failure.Exception
    while ($null -ne $exception.InnerException -and ($exception -is [Management.Automation.MethodInvocationException] -or
            $exception -is [Management.Automation.GetValueInvocationException] -or
            $exception -is [Management.Automation.SetValueInvocationException])) {
        $exception = $exception.InnerException
    }
    return $exception.Message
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

# Opens or creates the setup lock, null when another account's run holds it and its access rules
# shut this run out. A lock created by a run as SYSTEM (the activation task) would otherwise have
# SYSTEM's default access rules and deny an administrator's run, so it grants both full access.
$setupLockSddl = 'D:(A;;GA;;;SY)(A;;GA;;;BA)'

function New-SetupLock([string]$Name) {
    $security = New-Object Security.AccessControl.MutexSecurity
    $security.SetSecurityDescriptorSddlForm($setupLockSddl)
    $createdNew = $false
    try {
        try {
            return (New-Object Threading.Mutex($false, $Name, [ref]$createdNew, $security))
        }
        catch [Management.Automation.MethodException] {
            # PowerShell 7's .NET has no Mutex constructor that takes access rules; MutexAcl does.
            $mutexAcl = 'System.Threading.MutexAcl' -as [type]
            if ($null -eq $mutexAcl) { throw }
            return $mutexAcl::Create($false, $Name, [ref]$createdNew, $security)
        }
    }
    catch {
        if ($_.Exception.GetBaseException() -is [UnauthorizedAccessException]) {
            return $null
        }
        throw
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

# § Run log and event log: what a silent run leaves for the administrator.

# One log file per kind in a protected folder beside the data folders, not inside one, so that a
# purge keeps the log of the purge itself. A task that runs every minute keeps at most the current
# file, a little over this size, and the previous one.
$runLogLimitBytes = 1MB
$Script:RunLog = $null

# Names the run's log file. Nothing is written until the run has a line to log, so a watch run
# that finds nothing to do leaves the disk as it was.
function Open-RunLog([string]$Kind, [string]$Action) {
    $folder = Join-Path $env:ProgramData 'Brindlewave\logs'
    $Script:RunLog = [pscustomobject]@{
        Folder = $folder
        Path = Join-Path $folder ($Kind + '.log')
        Kind = $Kind
        Action = $Action
        Started = $false
        Off = $false
        Recent = New-Object 'System.Collections.Generic.List[string]'
    }
}

# Appends a line that Write-Log has already redacted. The run's first line protects the folder,
# rotates a full file and writes the start line; rotating only there keeps all of a run's lines in
# one file. The log is a courtesy: a failure to write turns it off for the rest of the run and
# never fails the run.
function Add-RunLogLine([string]$Text) {
    $log = $Script:RunLog
    if ($null -eq $log) {
        return
    }
    $log.Recent.Add($Text)
    if ($log.Recent.Count -gt $outcomeEventLineCount) {
        $log.Recent.RemoveAt(0)
    }
    if ($log.Off) {
        return
    }
    try {
        if (-not $log.Started) {
            Protect-Directory (Join-Path $env:ProgramData 'Brindlewave')
            Protect-Directory $log.Folder
            Step-RunLogFile $log.Path
            $log.Started = $true
            Write-RunLogText $log ('Run started: ' + $log.Action + ' ' + $log.Kind + '.')
        }
        Write-RunLogText $log $Text
    }
    catch {
        $log.Off = $true
        Write-Verbose ('The run log is off for this run: ' + $_.Exception.Message)
    }
}

# Each physical line gets the UTC time stamp, the action and the process id. One append per call
# with shared access, so that a watch run and an activation run of the same kind can both write.
function Write-RunLogText($Log, [string]$Text) {
    $prefix = [DateTime]::UtcNow.ToString('yyyy-MM-ddTHH:mm:ss.fffZ', [Globalization.CultureInfo]::InvariantCulture) + ' ' + $Log.Action + ' ' + $PID + ' '
    $lines = foreach ($line in ($Text -split "`r`n|`r|`n")) { $prefix + $line + "`r`n" }
    $bytes = (New-Object Text.UTF8Encoding($false)).GetBytes(-join $lines)
    $stream = New-Object IO.FileStream($Log.Path, [IO.FileMode]::Append, [IO.FileAccess]::Write, [IO.FileShare]::ReadWrite)
    try {
        $stream.Write($bytes, 0, $bytes.Length)
    }
    finally {
        $stream.Dispose()
    }
}

# A file at the limit becomes the previous generation, replacing the one before.
function Step-RunLogFile([string]$Path) {
    if ((Test-Path -LiteralPath $Path -PathType Leaf) -and (Get-Item -LiteralPath $Path -Force).Length -ge $runLogLimitBytes) {
        Move-IntoPlace $Path ($Path -replace '\.log$', '.1.log')
    }
}

# The event source of every event this setup writes, in the Application log.
$eventSource = 'Brindlewave Setup'
# Event ids: one per outcome, so that a fleet tool can match them without reading the text.
$eventIds = @{
    InstallSucceeded = 1000; InstallFailed = 1001
    RemovalSucceeded = 1002; RemovalFailed = 1003
    ServiceStarted = 1010; StartEnded = 1011
}
# The run's last lines, which an outcome event carries.
$outcomeEventLineCount = 20
# Windows refuses an event message longer than 31,839 characters.
$eventMessageLimit = 31000

# The event log's write call, wrapped like the source calls below (the tests' fake Windows replaces it). Not the
# New-EventLog family of cmdlets: PowerShell 7 does not have it.
function Write-EventLogEntry([string]$Source, [string]$Message, [string]$EntryType, [int]$EventId) {
    [Diagnostics.EventLog]::WriteEntry($Source, $Message, [Diagnostics.EventLogEntryType]$EntryType, $EventId)
}

# Writes one Application event, registering the source the first time. Like the run log, a failure
# here never fails the run.
function Write-SetupEvent([int]$EventId, [string]$EntryType, [string]$Message) {
    try {
        if (-not (Test-EventLogSource $eventSource)) {
            New-EventLogSource $eventSource 'Application'
        }
        if ($Message.Length -gt $eventMessageLimit) {
            $Message = $Message.Substring(0, $eventMessageLimit)
        }
        Write-EventLogEntry $eventSource $Message $EntryType $EventId
    }
    catch {
        Write-Verbose ('No event was written: ' + $_.Exception.Message)
    }
}

# The end of a run: the run log's end line and, for an install or a removal, the outcome event with
# the run's last lines (already redacted). The event source goes with the last installed kind.
function Complete-Run([int]$ExitCode) {
    $log = $Script:RunLog
    if ($null -eq $log) {
        return
    }
    $recent = @($log.Recent)
    if ($log.Started) {
        Add-RunLogLine ('Run ended with exit code ' + $ExitCode + '.')
    }
    $outcome = @{ 'install' = @('install', 'InstallSucceeded', 'InstallFailed'); 'uninstall' = @('removal', 'RemovalSucceeded', 'RemovalFailed') }[$log.Action]
    if ($null -eq $outcome) {
        return
    }
    $subject = $label + ' ' + $outcome[0]
    if ($ExitCode -eq 0) {
        $id = $eventIds[$outcome[1]]; $type = 'Information'; $headline = $subject + ' succeeded.'
    }
    else {
        $id = $eventIds[$outcome[2]]; $type = 'Error'; $headline = $subject + ' failed (exit code ' + $ExitCode + ').'
    }
    Write-SetupEvent $id $type ((@($headline, '') + $recent) -join "`r`n")
    if ($log.Action -eq 'uninstall' -and $ExitCode -eq 0) {
        Remove-UnusedEventSource
    }
}

# Once no kind has a removal entry left, nothing installed writes events any more.
function Remove-UnusedEventSource {
    foreach ($kind in $kinds.Keys) {
        if (Test-Path -LiteralPath ('HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlewave-' + $kind)) {
            return
        }
    }
    try {
        if (Test-EventLogSource $eventSource) {
            Remove-EventLogSource $eventSource
        }
    }
    catch {
        Write-Verbose ('The event source stays: ' + $_.Exception.Message)
    }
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

# Deletes a file, or a folder with everything in it. A junction or symbolic link is removed as a
# link and never entered: Windows PowerShell 5.1's Remove-Item -Recurse follows links and deletes
# what they point to, which may lie outside every folder this setup owns.
function Remove-Tree([string]$Path) {
    $item = Get-Item -LiteralPath $Path -Force
    if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) {
        # Not recursive: removes the link itself, whatever it points to.
        $item.Delete()
        return
    }
    if ($item.PSIsContainer) {
        foreach ($child in @(Get-ChildItem -LiteralPath $Path -Force)) {
            Remove-Tree $child.FullName
        }
    }
    Remove-Item -LiteralPath $Path -Force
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

# § Web requests: the server's agent listener and the upstream archives.

# Seconds on a monotonic clock: the time limits of web requests are measured on it.
function Get-ClockSeconds {
    return [Diagnostics.Stopwatch]::GetTimestamp() / [Diagnostics.Stopwatch]::Frequency
}

function New-TimeoutFailure {
    return (New-Object Net.WebException('The operation has timed out.', [Net.WebExceptionStatus]::Timeout))
}

# One web request whose whole exchange, body included, ends within $TimeoutSeconds. It goes to .NET
# directly because Windows PowerShell 5.1's web cmdlets bound only the wait for the headers, keep
# the body of a failed request only when its length is known and then strip every <...> from it,
# and decode an answer without a charset as ISO-8859-1. Returns the status and the raw body bytes
# of any answer (Failure: the request's message when the status is an error), or writes the body
# of a success to $OutFile. A request without a whole answer (no connection, time-out) throws a
# WebException. Headers: Accept, Content-Type and User-Agent go to their own properties.
function Invoke-WebExchange([string]$Method, [string]$Uri, [hashtable]$Headers, [byte[]]$Body, [int]$TimeoutSeconds, [string]$OutFile) {
    $deadline = (Get-ClockSeconds) + $TimeoutSeconds
    $request = [Net.WebRequest]::Create($Uri)
    $request.Method = $Method
    $request.Timeout = $TimeoutSeconds * 1000
    $request.ReadWriteTimeout = $TimeoutSeconds * 1000
    foreach ($name in $Headers.Keys) {
        switch ($name) {
            'Accept' { $request.Accept = $Headers[$name] }
            'Content-Type' { $request.ContentType = $Headers[$name] }
            'User-Agent' { $request.UserAgent = $Headers[$name] }
            default { $request.Headers[$name] = $Headers[$name] }
        }
    }
    # A read that stalls ends at the limit too: a timer thread aborts the request (no script runs there).
    $timer = New-Object Threading.CancellationTokenSource
    $timer.CancelAfter([TimeSpan]::FromSeconds($TimeoutSeconds))
    $abort = $timer.Token.Register([Delegate]::CreateDelegate([Action], $request, 'Abort'))
    $response = $null
    $content = $null
    try {
        if ($null -ne $Body) {
            $request.ContentLength = $Body.Length
            $upload = $request.GetRequestStream()
            try { $upload.Write($Body, 0, $Body.Length) } finally { $upload.Dispose() }
        }
        $failure = $null
        try {
            $response = $request.GetResponse()
        }
        catch [Net.WebException] {
            if ($null -eq $_.Exception.Response) {
                throw
            }
            $response = $_.Exception.Response
            $failure = $_.Exception.Message
        }
        $status = [int]$response.StatusCode
        if ($OutFile -and $null -eq $failure) {
            $content = New-Object IO.FileStream($OutFile, [IO.FileMode]::Create)
        }
        else {
            $content = New-Object IO.MemoryStream
        }
        $source = $response.GetResponseStream()
        $buffer = New-Object byte[] 65536
        while ($true) {
            if ((Get-ClockSeconds) -gt $deadline) {
                throw (New-TimeoutFailure)
            }
            $read = $source.Read($buffer, 0, $buffer.Length)
            if ($read -eq 0) {
                break
            }
            $content.Write($buffer, 0, $read)
        }
        if ((Get-ClockSeconds) -gt $deadline) {
            throw (New-TimeoutFailure)
        }
        # Assigned, not the output of an if: an empty array would become null on the way.
        $bytes = [byte[]]@()
        if ($content -is [IO.MemoryStream]) {
            $bytes = $content.ToArray()
        }
        return [pscustomobject]@{ Status = $status; Body = $bytes; Failure = $failure }
    }
    catch {
        if ($timer.IsCancellationRequested) {
            throw (New-TimeoutFailure)
        }
        if ($_.Exception.GetBaseException() -is [IO.IOException]) {
            # A connection that breaks off mid-answer: the request failed like any other.
            throw (New-Object Net.WebException($_.Exception.GetBaseException().Message, $_.Exception))
        }
        throw
    }
    finally {
        if ($null -ne $content) { $content.Dispose() }
        if ($null -ne $response) { $response.Close() }
        $abort.Dispose()
        $timer.Dispose()
    }
}

# JSON is UTF-8 (RFC 8259), whatever the answer's headers say; null for a body that is no JSON.
function ConvertFrom-JsonBody([byte[]]$Bytes) {
    $text = (New-Object Text.UTF8Encoding($false)).GetString($Bytes).TrimStart([char]0xFEFF)
    try {
        return (ConvertFrom-Json -InputObject $text)
    }
    catch {
        # Not JSON: the caller treats it as an answer without the members it needs.
        return $null
    }
}

# The enroll request of the collectors and Alloy: its answer decoded, or null when it is no JSON.
function Invoke-EnrollRequest([string]$Uri, [string]$Token, [string]$BodyText) {
    $headers = @{ Authorization = 'Bearer ' + $Token; Accept = 'application/json'; 'Content-Type' = 'application/json' }
    $answer = Invoke-WebExchange 'POST' $Uri $headers ([Text.Encoding]::UTF8.GetBytes($BodyText)) $enrollTimeoutSeconds
    if ($null -ne $answer.Failure) {
        throw $answer.Failure
    }
    return (ConvertFrom-JsonBody $answer.Body)
}

# § Payloads: the verified upstream archive and the staged agent executable.

# Time limits of the network calls and waits, in seconds.
$downloadTimeoutSeconds = 600
$enrollTimeoutSeconds = 60
$probeTimeoutSeconds = 20
$serviceStartWaitSeconds = 30
$serviceStopWaitSeconds = 30
$pendingStartLimitSeconds = 120

function Test-ArchiveDigest([string]$Path, $Entry) {
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) {
        return $false
    }
    # Get-FileHash gives upper-case hexadecimal, the catalog lower case.
    return (Get-FileHash -LiteralPath $Path -Algorithm $Entry.algorithm).Hash -eq $Entry.hash
}

# Downloads the archive next to the cache and puts it in place only once its digest matches, so a
# failed or tampered download never replaces a good cached archive.
function Save-VerifiedArchive([string]$Kind, [string]$Version, $Entry, [string]$Archive) {
    Write-Log ('Downloading ' + $Kind + ' ' + $Version + '...')
    $partial = $Archive + '.partial'
    try {
        $answer = Invoke-WebExchange 'GET' $Entry.url @{} $null $downloadTimeoutSeconds $partial
        if ($null -ne $answer.Failure) {
            throw $answer.Failure
        }
        if (-not (Test-ArchiveDigest $partial $Entry)) {
            throw 'The downloaded archive failed checksum verification.'
        }
        Move-IntoPlace $partial $Archive
    }
    finally {
        if (Test-Path -LiteralPath $partial) {
            Remove-Item -LiteralPath $partial -Force
        }
    }
}

# The agent executable inside the expanded archive. Elastic Agent's launcher lies directly in the
# distribution root; a versioned copy deeper down is not the one to run.
function Find-PayloadExecutable([string]$Kind, [string]$Staging, [string]$ExeName) {
    if ($Kind -eq 'elastic-agent') {
        $found = @(Get-ChildItem -LiteralPath $Staging -Directory | ForEach-Object {
                Get-ChildItem -LiteralPath $_.FullName -File | Where-Object { $_.Name -eq $ExeName }
            })
    }
    else {
        $found = @(Get-ChildItem -LiteralPath $Staging -Recurse -File | Where-Object { $_.Name -eq $ExeName })
    }
    if ($found.Count -ne 1) {
        throw 'The upstream archive does not contain exactly one agent executable.'
    }
    return $found[0]
}

function Copy-FolderContent([string]$Source, [string]$Target) {
    $root = (Get-Item -LiteralPath $Source).FullName
    foreach ($item in @(Get-ChildItem -LiteralPath $root -Recurse -Force)) {
        $destination = Join-Path $Target $item.FullName.Substring($root.Length).TrimStart('\', '/')
        if ($item.PSIsContainer) {
            New-Item -ItemType Directory -Force -Path $destination | Out-Null
        }
        else {
            Copy-Item -LiteralPath $item.FullName -Destination $destination -Force
        }
    }
}

function Get-Sha256([string]$Path) {
    return (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash
}

# Downloads (unless the cache verifies), expands and stages the kind's executable in its version
# folder; returns the staged executable's path.
function Get-Payload([string]$Kind) {
    $choice = Get-PayloadEntry $Kind
    $entry = $choice.Entry
    $version = $choice.Version
    $archive = Join-Path $dataDir ($Kind + '-' + $version + '-' + $choice.Architecture + '.zip')
    if (-not (Test-ArchiveDigest $archive $entry)) {
        Save-VerifiedArchive $Kind $version $entry $archive
    }
    Write-Log 'Verified the archive checksum.'

    $staging = Join-Path $dataDir 'extract'
    if (Test-Path -LiteralPath $staging) {
        Remove-Tree $staging
    }
    Expand-Archive -LiteralPath $archive -DestinationPath $staging -Force

    $exeName = if ($Kind -eq 'elastic-agent') { 'elastic-agent.exe' } elseif ($Kind -eq 'alloy') { 'alloy-installer-windows-amd64.exe' } else { $Kind + '.exe' }
    $match = Find-PayloadExecutable $Kind $staging $exeName
    $versionDir = Join-Path $programDir $version
    New-Item -ItemType Directory -Force -Path $versionDir | Out-Null
    $target = Join-Path $versionDir $exeName

    if ($Kind -eq 'elastic-agent') {
        # Its own installer needs the complete distribution root.
        Copy-FolderContent $match.DirectoryName $versionDir
    }
    else {
        if (-not (Test-Path -LiteralPath $target -PathType Leaf) -or (Get-Sha256 $target) -ne (Get-Sha256 $match.FullName)) {
            if ($Kind -ne 'alloy' -and $null -ne (Get-Service -Name $serviceName -ErrorAction SilentlyContinue)) {
                Stop-ServiceAndWait $serviceName
            }
            Copy-Item -LiteralPath $match.FullName -Destination $target -Force
        }
        # Only the program and its licence texts: upstream example configurations never come into use.
        foreach ($notice in @(Get-ChildItem -LiteralPath $staging -Recurse -File | Where-Object { $_.Name -match '^(LICENSE|NOTICE|COPYING)' })) {
            Copy-Item -LiteralPath $notice.FullName -Destination (Join-Path $versionDir $notice.Name) -Force
        }
    }
    Remove-Tree $staging
    return $target
}

# § Removal entry and minute tasks

function Get-RemovalEntryKey {
    return 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlewave-' + $agent
}

function Install-RemovalEntry([string]$Version) {
    $setup = Join-Path $programDir 'setup.exe'
    Invoke-Checked $env:BRINDLEWAVE_SETUP_EXE @('--write-uninstaller', $setup)
    # -Force replaces an existing key by an empty one: no value of an earlier entry survives.
    $key = Get-RemovalEntryKey
    New-Item -Path $key -Force | Out-Null
    $uninstall = '"' + $setup + '" --uninstall ' + $agent
    $strings = [ordered]@{
        DisplayName = $label + ' (Brindlewave)'
        DisplayVersion = $Version
        Publisher = 'Quorvane'
        InstallLocation = $programDir
        UninstallString = $uninstall
        QuietUninstallString = $uninstall + ' --quiet'
    }
    foreach ($name in $strings.Keys) {
        Set-ItemProperty -Path $key -Name $name -Value $strings[$name] -Type String
    }
    Set-ItemProperty -Path $key -Name NoModify -Value 1 -Type DWord
    Set-ItemProperty -Path $key -Name NoRepair -Value 1 -Type DWord
    return $setup
}

# Runs setup.exe as SYSTEM every minute from a minute after now, also on battery; a run still busy
# when the next is due makes that one skip, and a run past 5 minutes is ended.
function Register-MinuteTask([string]$Name, [string]$Setup, [string]$Arguments) {
    $action = New-ScheduledTaskAction -Execute $Setup -Argument $Arguments
    $trigger = New-ScheduledTaskTrigger -Once -At ((Get-Date).AddMinutes(1)) -RepetitionInterval (New-TimeSpan -Minutes 1)
    $principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
    $settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit (New-TimeSpan -Minutes 5) -MultipleInstances IgnoreNew
    Register-ScheduledTask -TaskName $Name -Action $action -Trigger $trigger -Principal $principal -Settings $settings -Force | Out-Null
}

function Install-ActivationTask([string]$Setup) {
    Register-MinuteTask $taskName $Setup ('--activate ' + $agent + ' --quiet')
}

function Install-WatchdogTask([string]$Setup) {
    Register-MinuteTask $watchdogName $Setup ('--watch ' + $agent + ' --quiet')
}

# Removes a task by name. Only a task that is not there is no error: a Task Scheduler that refuses
# (access denied, service stopped) fails the run, so that no task keeps starting setup.exe every
# minute after a run that reported success.
function Remove-MinuteTask([string]$Name) {
    try {
        Unregister-ScheduledTask -TaskName $Name -Confirm:$false -ErrorAction Stop
    }
    catch {
        if ($_.CategoryInfo.Category -ne [Management.Automation.ErrorCategory]::ObjectNotFound) {
            throw
        }
    }
}

# § Activation and watchdog

$runningLine = 'The service is running. Confirm its heartbeat in Fleet > Agents.'

# Asks the server whether the agent's configuration is ready: status 200, or the failure's status
# (0 without an answer, and for any other success status) and body. Only a failed request is a
# status: the state is read first, so a broken one fails the run instead of waiting for ever.
function Invoke-ConfigProbe($State) {
    $uri = $State.config_url
    $headers = @{ Authorization = 'Bearer ' + $State.token; 'User-Agent' = $State.user_agent }
    try {
        $answer = Invoke-WebExchange 'GET' $uri $headers $null $probeTimeoutSeconds
    }
    catch [Net.WebException] {
        return [pscustomobject]@{ Status = 0; Body = '' }
    }
    if ($null -eq $answer.Failure) {
        $status = if ($answer.Status -eq 200) { 200 } else { 0 }
        return [pscustomobject]@{ Status = $status; Body = '' }
    }
    # Problem documents are JSON, so UTF-8.
    return [pscustomobject]@{ Status = $answer.Status; Body = (New-Object Text.UTF8Encoding($false)).GetString($answer.Body) }
}

# A JSON problem document, or null for a body that is none.
function ConvertFrom-ProblemDocument([string]$Body) {
    if ([string]::IsNullOrEmpty($Body)) {
        return $null
    }
    try {
        $document = ConvertFrom-Json -InputObject $Body
    }
    catch {
        return $null
    }
    if ($document -isnot [Management.Automation.PSCustomObject]) {
        return $null
    }
    return $document
}

function Get-MemberText($Object, [string]$Name) {
    if ($null -eq $Object -or $null -eq $Object.PSObject.Properties[$Name] -or $null -eq $Object.$Name) {
        return ''
    }
    return [string]$Object.$Name
}

# Starts the collector once the server has its configuration; otherwise says why it waits and
# leaves the activation task to ask again.
function Activate($State) {
    if ($null -eq $State) {
        throw 'No installed agent state was found.'
    }
    $service = Get-Service -Name $serviceName -ErrorAction SilentlyContinue
    if ($null -eq $service) {
        throw 'The installed service is missing. Run the configured installer to repair it.'
    }
    if ($service.Status -eq 'Running') {
        Remove-MinuteTask $taskName
        Write-Log $runningLine
        return
    }

    $probe = Invoke-ConfigProbe $State
    if ($probe.Status -ne 200) {
        if ($probe.Status -eq 401) {
            throw 'The saved agent credential was refused. Repair enrollment before starting this agent.'
        }
        $problem = ConvertFrom-ProblemDocument $probe.Body
        if ($probe.Status -eq 503 -and (Get-MemberText $problem 'code') -eq 'config.render_error') {
            $detail = (Get-MemberText $problem 'detail').Replace("`r", ' ').Replace("`n", ' ')
            if ($detail.Length -gt 0) {
                Write-Log ('Configuration needs attention: ' + $detail.Substring(0, [Math]::Min(1000, $detail.Length)))
            }
            Write-Log 'Installed; configuration must be corrected in Brindlewave. Open Fleet > Agents > Explain. Setup will retry each minute after the correction.'
        }
        elseif ($probe.Status -eq 403) {
            Write-Log 'Installed; configuration access is blocked. Review approval and quarantine in Fleet > Agents. Setup will retry each minute.'
        }
        else {
            Write-Log ('Installed; waiting for configuration (HTTP ' + $probe.Status + '). Setup will retry each minute.')
        }
        return
    }

    Start-ServiceAndWait $service
    if ($action -eq 'activate') {
        # An install's own outcome event already tells of the start.
        Write-SetupEvent $eventIds.ServiceStarted 'Information' ('The ' + $label + ' service was started: the server has its configuration ready.')
    }
    Remove-MinuteTask $taskName
    Write-Log $runningLine
}

# Starts a service and waits at most $serviceStartWaitSeconds for it to run. Windows PowerShell's
# Start-Service and Restart-Service wait without any limit while a service stays start pending, so
# the start goes to the service manager directly and only the wait below decides.
function Start-ServiceAndWait($Service) {
    # The object may be older than the service's state: the service manager may have started the
    # service meanwhile, and Start() on a running service fails.
    $Service.Refresh()
    if ($Service.Status -eq 'Stopped') {
        try {
            $Service.Start()
        }
        catch {
            throw ("Failed to start service '" + $Service.Name + "': " + $_.Exception.GetBaseException().Message)
        }
    }
    $Service.WaitForStatus('Running', (New-TimeSpan -Seconds $serviceStartWaitSeconds))
}

# Stops a service and waits, at most $serviceStopWaitSeconds each, until the service manager reports
# it stopped and until its process has ended: the service manager reports Stopped before the
# process exits, and the process holds its program files until then (a process still running after
# the wait makes the deletion or replacement of its files fail, and a later run resumes). A start
# still pending accepts no stop request (the service manager refuses it), so its process is ended
# as Watch-Service ends it. Not Stop-Service: it waits without any limit on a stop that stays pending.
function Stop-ServiceAndWait([string]$Name) {
    $service = Get-Service -Name $Name -ErrorAction SilentlyContinue
    if ($null -eq $service -or $service.Status -eq 'Stopped') {
        return
    }
    $process = Get-ServiceProcess (Get-ServiceRecord $Name)
    if ($service.Status -eq 'StartPending' -and $null -ne $process) {
        Stop-Process -Id $process.Id -Force
    }
    elseif ($service.Status -ne 'StopPending') {
        try {
            $service.Stop()
        }
        catch {
            throw ("Failed to stop service '" + $Name + "': " + $_.Exception.GetBaseException().Message)
        }
    }
    $service.WaitForStatus('Stopped', (New-TimeSpan -Seconds $serviceStopWaitSeconds))
    if ($null -ne $process) {
        [void]$process.WaitForExit($serviceStopWaitSeconds * 1000)
    }
}

# The service manager's record of a service (State, ProcessId), or null when there is no service.
function Get-ServiceRecord([string]$Name) {
    $found = @(Get-CimInstance -ClassName Win32_Service -Filter ("Name='" + $Name + "'"))
    if ($found.Count -eq 0) {
        return $null
    }
    return $found[0]
}

# The process that a service record names, or null when it names none or it has ended.
function Get-ServiceProcess($Record) {
    if ($null -eq $Record -or -not $Record.ProcessId) {
        return $null
    }
    return Get-Process -Id $Record.ProcessId -ErrorAction SilentlyContinue
}

# Ends a service start that has waited too long for its first configuration (Vector reports no
# status until it has one); the service's failure actions then start it again.
function Watch-Service {
    $record = Get-ServiceRecord $serviceName
    if ($null -eq $record -or $record.State -ne 'Start Pending') {
        return
    }
    $process = Get-ServiceProcess $record
    if ($null -eq $process) {
        return
    }
    if ($process.StartTime -lt (Get-Date).AddSeconds(-$pendingStartLimitSeconds)) {
        Stop-Process -Id $process.Id -Force
        Write-Log 'Ended a service start waiting for its configuration; the service manager restarts it.'
        Write-SetupEvent $eventIds.StartEnded 'Warning' ('Ended a ' + $label + ' service start that had waited more than ' + $pendingStartLimitSeconds + ' seconds for its configuration; the service manager restarts it.')
    }
}

# § Collector install: Telegraf and Vector.

# Agent tokens the server hands out: "bw", one letter for the kind, an underscore, then the secret.
$agentTokenPrefixes = @{ 'telegraf' = 'bwt_'; 'vector' = 'bwv_'; 'alloy' = 'bwa_' }
# Either collector accepts both collector prefixes; \z, because "$" would also allow a final line feed.
$collectorTokenPattern = '^(' + [regex]::Escape($agentTokenPrefixes['telegraf']) + '|' + [regex]::Escape($agentTokenPrefixes['vector']) + ')[A-Za-z0-9_-]+\z'

$serviceFailureActions = @('reset=', '86400', 'actions=', 'restart/10000/restart/30000/restart/60000')
$serviceKeySddl = 'D:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)'

# sc.exe, judged by its exit code as Invoke-Checked judges a program. Its "[SC] ... SUCCESS" lines
# tell a person nothing, so its lines are shown only when it fails. $Done: further exit codes that
# mean the request is already carried out.
function Invoke-ServiceControl([string[]]$Arguments, [int[]]$Done = @()) {
    $previousPreference = $ErrorActionPreference
    try {
        $ErrorActionPreference = 'Continue'
        $lines = @(& 'sc.exe' @Arguments 2>&1 | ForEach-Object { [string]$_ })
        $exitCode = $LASTEXITCODE
    }
    finally {
        $ErrorActionPreference = $previousPreference
    }
    if ($exitCode -eq 0 -or $exitCode -in $Done) {
        return
    }
    foreach ($line in $lines) {
        if ($line.Trim().Length -gt 0) {
            Write-Log $line
        }
    }
    throw ('A required operation failed (exit ' + $exitCode + ').')
}

function Set-ServiceFailureActions {
    Invoke-ServiceControl (@('failure', $serviceName) + $serviceFailureActions)
    Invoke-ServiceControl @('failureflag', $serviceName, '1')
}

# Provider-qualified: with -LiteralPath, Get-Acl and Set-Acl resolve an "HKLM:\" path against the
# current location, and setup.exe starts PowerShell in a file-system folder.
function Get-ServiceKey {
    return 'Registry::HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\' + $serviceName
}

# A registry value as stored: Get-ItemProperty would expand %COMPUTERNAME% in a class image's command.
function Get-UnexpandedRegistryValue([string]$Path, [string]$Name) {
    $key = Get-Item -LiteralPath $Path
    return $key.GetValue($Name, $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
}

# The .NET calls rather than New-EventLog and Remove-EventLog, which only Windows PowerShell 5.1 has.
function Test-EventLogSource([string]$Source) {
    return [Diagnostics.EventLog]::SourceExists($Source)
}

function New-EventLogSource([string]$Source, [string]$LogName) {
    [Diagnostics.EventLog]::CreateEventSource($Source, $LogName)
}

function Remove-EventLogSource([string]$Source) {
    [Diagnostics.EventLog]::DeleteEventSource($Source)
}

function Test-EnrollResponse($Response) {
    if ($Response -isnot [Management.Automation.PSCustomObject]) {
        return $false
    }
    $token = $Response.PSObject.Properties['token']
    $instance = $Response.PSObject.Properties['instance_id']
    if ($null -eq $token -or $null -eq $instance -or $token.Value -isnot [string] -or $instance.Value -isnot [string]) {
        return $false
    }
    return ($token.Value -match $collectorTokenPattern) -and $instance.Value.Length -gt 0 -and $instance.Value -notmatch "[`r`n]"
}

function Invoke-CollectorEnroll($Profile, [string]$BaseUrl, [string]$Version) {
    Write-Log 'Enrolling this machine...'
    $response = Invoke-EnrollRequest ($BaseUrl + '/agent/v1/' + $agent + '/enroll') $Profile.enrollment_token (New-CollectorEnrollBody $Version)
    if (-not (Test-EnrollResponse $response)) {
        throw 'Invalid enrollment response.'
    }
    return $response
}

function New-CollectorState($Profile, [string]$Version) {
    $baseUrl = ([string]$Profile.agent_url).TrimEnd('/')
    if ($Profile.mode -eq 'class') {
        $state = [ordered]@{
            token = [string]$Profile.enrollment_token
            instance_id = ''
            config_url = $baseUrl + '/agent/v1/telegraf/config?host=%COMPUTERNAME%'
        }
    }
    else {
        $response = Invoke-CollectorEnroll $Profile $baseUrl $Version
        $state = [ordered]@{
            token = $response.token
            instance_id = $response.instance_id
            config_url = $baseUrl + '/agent/v1/' + $agent + '/config'
        }
    }
    $state['agent_url'] = [string]$Profile.agent_url
    $state['mode'] = [string]$Profile.mode
    $state['user_agent'] = if ($agent -eq 'vector') { 'Vector/' + $Version + ' (x86_64-pc-windows-msvc)' } else { 'Telegraf/' + $Version }
    return [pscustomobject]$state
}

function New-VectorBootstrap($State) {
    return "[provider]`n" +
        "type = `"http`"`n" +
        'url = "' + $State.config_url + "`"`n" +
        "poll_interval_secs = 60`n" +
        "`n" +
        "[provider.request.headers]`n" +
        'Authorization = "Bearer ' + $State.token + "`"`n"
}

# Telegraf's service environment: foreign entries stay in their order, our two are replaced.
function Set-TelegrafEnvironment($State) {
    $key = Get-ServiceKey
    $item = Get-ItemProperty -LiteralPath $key
    $entries = New-Object 'System.Collections.Generic.List[string]'
    if ($null -ne $item.PSObject.Properties['Environment']) {
        foreach ($entry in @($item.Environment)) {
            $text = [string]$entry
            if (-not $text.StartsWith('TELEGRAF_CONTROLLER_TOKEN=', [StringComparison]::OrdinalIgnoreCase) -and
                -not $text.StartsWith('BRINDLEWAVE_INSTANCE_ID=', [StringComparison]::OrdinalIgnoreCase)) {
                $entries.Add($text)
            }
        }
    }
    $entries.Add('TELEGRAF_CONTROLLER_TOKEN=' + $State.token)
    if (-not [string]::IsNullOrEmpty([string]$State.instance_id)) {
        $entries.Add('BRINDLEWAVE_INSTANCE_ID=' + $State.instance_id)
    }
    Set-ItemProperty -LiteralPath $key -Name Environment -Value ([string[]]$entries.ToArray()) -Type MultiString
    if (-not (Test-EventLogSource $serviceName)) {
        New-EventLogSource $serviceName 'Application'
    }
}

function Install-Collector($Profile) {
    $state = Read-State
    if ($null -ne $state -and ((Get-MemberText $state 'agent_url') -ne [string]$Profile.agent_url -or (Get-MemberText $state 'mode') -ne [string]$Profile.mode)) {
        throw 'This installation belongs to a different server or enrollment mode. Remove it with credential purge before moving it.'
    }
    $service = Get-Service -Name $serviceName -ErrorAction SilentlyContinue
    $serviceKey = Get-ServiceKey
    if ($null -ne $service) {
        if ($null -eq $state) {
            throw ('The ' + $serviceName + ' service already exists and is not owned by this installer. Migrate or remove that installation first.')
        }
        $current = [string](Get-UnexpandedRegistryValue $serviceKey 'ImagePath')
        if (-not $current.StartsWith('"' + $programDir + [IO.Path]::DirectorySeparatorChar, [StringComparison]::OrdinalIgnoreCase)) {
            throw 'The existing service does not run an agent owned by this installer.'
        }
    }
    if ($agent -eq 'telegraf' -and $null -ne (Get-Service -Name 'telegraf' -ErrorAction SilentlyContinue)) {
        throw 'Another Telegraf service exists. Migrate or remove it before installing an additional collector.'
    }

    # Download first: a failed download spends no use of the enrollment token.
    $exe = Get-Payload $agent
    $version = [string]$payloads.$agent.version

    if ($null -eq $state) {
        $state = New-CollectorState $Profile $version
        $Script:Secrets.Add([string]$state.token)
        # Saved before the service changes, so that a retry reuses this identity.
        Save-State $state
    }
    else {
        Write-Log 'Keeping the existing machine identity.'
    }

    if ($agent -eq 'vector') {
        $bootstrap = Join-Path $dataDir 'bootstrap.toml'
        Write-Private $bootstrap (New-VectorBootstrap $state)
        $command = '"' + $exe + '" --config "' + $bootstrap + '"'
    }
    else {
        $command = '"' + $exe + '" --service-name ' + $serviceName + ' --config "' + $state.config_url + '" --config-url-watch-interval 1m --config-url-retry-attempts -1'
    }

    $previousCommand = $null
    if ($null -ne $service) {
        $previousCommand = [string](Get-UnexpandedRegistryValue $serviceKey 'ImagePath')
        Stop-ServiceAndWait $serviceName
    }

    try {
        if ($null -ne $service) {
            Set-ItemProperty -LiteralPath $serviceKey -Name ImagePath -Value $command -Type ExpandString
            Set-Service -Name $serviceName -StartupType Automatic
        }
        else {
            New-Service -Name $serviceName -DisplayName ($label + ' (Brindlewave)') -BinaryPathName $command -StartupType Automatic | Out-Null
        }
        # Registry values carry no access control of their own: protect the key before credentials go in.
        $security = New-Object Security.AccessControl.RegistrySecurity
        $security.SetSecurityDescriptorSddlForm($serviceKeySddl)
        Set-Acl -LiteralPath $serviceKey -AclObject $security
        if ($agent -eq 'telegraf') {
            Set-TelegrafEnvironment $state
        }
        Set-ServiceFailureActions

        $setup = Install-RemovalEntry $version
        Install-ActivationTask $setup
        if ($agent -eq 'vector') {
            Install-WatchdogTask $setup
        }
        if ($Profile.mode -eq 'class') {
            # The class credential is shared by every clone: the image's build machine must not
            # register itself, so the service first starts on each clone's boot.
            Remove-MinuteTask $taskName
            Write-Log 'Class image configured. The service starts automatically on each clone.'
        }
        else {
            Activate $state
        }
    }
    catch {
        if ($null -ne $previousCommand) {
            try {
                # The new command's process must let go of its files; the failure at hand is the one to report.
                Stop-ServiceAndWait $serviceName
            }
            catch {
            }
            Set-ItemProperty -LiteralPath $serviceKey -Name ImagePath -Value $previousCommand -Type ExpandString
            try {
                # A request only: this path already fails the run and must not wait on the service.
                (Get-Service -Name $serviceName).Start()
            }
            catch {
            }
            Undo-VersionUpdate $previousCommand $version
            Write-Log 'Restored the previous service command.'
        }
        throw
    }
}

# The previous command runs again after a failed update: the removal entry names its version again,
# and the new version's folder and archive, which nothing uses, go.
function Undo-VersionUpdate([string]$PreviousCommand, [string]$Version) {
    $previousVersion = Get-CommandVersion $PreviousCommand
    if (-not $previousVersion -or $previousVersion -eq $Version) {
        return
    }
    $entry = Get-RemovalEntryKey
    if (Test-Path -LiteralPath $entry) {
        Set-ItemProperty -LiteralPath $entry -Name DisplayVersion -Value $previousVersion -Type String
    }
    Remove-IgnoringErrors (Join-Path $programDir $Version)
    foreach ($archive in @(Get-ChildItem -LiteralPath $dataDir -Filter ($agent + '-' + $Version + '-*.zip') -File)) {
        Remove-IgnoringErrors $archive.FullName
    }
}

# The version folder of a service command that runs an executable below the program directory (the
# install checked that), or '' for any other command.
function Get-CommandVersion([string]$Command) {
    $prefix = '"' + $programDir
    if (-not $Command.StartsWith($prefix, [StringComparison]::OrdinalIgnoreCase)) {
        return ''
    }
    $parts = $Command.Substring($prefix.Length).Split([char[]]@('\', '/'), [StringSplitOptions]::RemoveEmptyEntries)
    if ($parts.Length -lt 2) {
        return ''
    }
    return $parts[0]
}

# § Alloy install: enrollment, registry arguments and Alloy's own installer.
# Alloy's service belongs to its upstream installer; the setup only prepares what that installer keeps.

# Alloy's agent token: its own prefix, then the secret; \z, because "$" would also allow a final line feed.
$alloyTokenPattern = '^' + [regex]::Escape($agentTokenPrefixes['alloy']) + '[A-Za-z0-9_-]+\z'
# One command-line flag for Alloy, with an optional plain value: no path separator, colon, quote
# or space can reach Alloy's command line. Matched without regard to letter case, as -match does.
$alloyFlagPattern = '^--[a-z][a-z0-9.-]*(=[A-Za-z0-9._-]+)?\z'
$alloyKey = 'HKLM:\SOFTWARE\GrafanaLabs\Alloy'

function Install-Alloy($Profile) {
    $state = Read-State
    if ($null -ne $state -and (Get-MemberText $state 'agent_url') -ne [string]$Profile.agent_url) {
        throw 'This installation belongs to a different server. Remove it with credential purge before moving it.'
    }
    $serviceExisted = $null -ne (Get-Service -Name $serviceName -ErrorAction SilentlyContinue)
    if ($serviceExisted -and $null -eq $state) {
        throw 'The Alloy service already exists and is not owned by this installer. Migrate or remove that installation first.'
    }

    $version = [string]$payloads.alloy.version
    $bootstrap = Join-Path $dataDir 'brindlewave.alloy'
    if ($null -eq $state) {
        $response = Invoke-AlloyEnroll $Profile $version
        $Script:Secrets.Add([string]$response.token)
        Write-Private $bootstrap $response.bootstrap
        # Saved before anything else changes, so that a retry reuses this identity.
        $state = New-AlloyState $Profile $response.instance_id (Get-AlloyFlags $response) $null
        Save-State $state
    }
    elseif (-not (Test-Path -LiteralPath $bootstrap -PathType Leaf)) {
        throw 'The saved Alloy bootstrap is missing. Remove the installation with credential purge and install again.'
    }
    else {
        Write-Log 'Keeping the existing machine identity.'
    }
    $flags = Get-AlloyFlags $state
    $keyCreated = Test-AlloyKeyCreated $state

    # Alloy's installer keeps the arguments it finds here; recreating the key would drop the values
    # that it wrote on an earlier run.
    if (-not (Test-Path -LiteralPath $alloyKey)) {
        New-Item -Path $alloyKey -Force | Out-Null
        # Recorded, so that removal takes away a key that this setup created if Alloy's uninstaller leaves it.
        $keyCreated = $true
        Save-State (New-AlloyState $Profile $state.instance_id $flags (Get-MemberText $state 'version') $keyCreated)
    }
    $binary = Join-Path (Join-Path $env:ProgramFiles 'GrafanaLabs\Alloy') 'alloy-windows-amd64.exe'
    Set-ItemProperty -LiteralPath $alloyKey -Name '(default)' -Value $binary -Type String
    $arguments = @('run', $bootstrap, ('--storage.path=' + (Join-Path $dataDir 'data'))) + $flags
    New-ItemProperty -LiteralPath $alloyKey -Name 'Arguments' -Value ([string[]]$arguments) -PropertyType MultiString -Force | Out-Null

    if (-not $serviceExisted -or (Get-MemberText $state 'version') -ne $version) {
        $installer = Get-Payload $agent
        Write-Log ('Installing Alloy ' + $version + '...')
        # A GUI program: the call operator would not wait for it.
        $process = Start-Process -FilePath $installer -ArgumentList '/S' -Wait -PassThru
        if ($process.ExitCode -ne 0) {
            throw ('The Alloy installer failed (exit ' + $process.ExitCode + ').')
        }
        Save-State (New-AlloyState $Profile $state.instance_id $flags $version $keyCreated)
    }
    if ($null -eq (Get-Service -Name $serviceName -ErrorAction SilentlyContinue)) {
        throw 'The Alloy installer did not create its service.'
    }

    # Alloy exits when it cannot register; the last restart action repeats every minute until it can.
    Set-ServiceFailureActions
    Install-RemovalEntry $version | Out-Null

    Stop-ServiceAndWait $serviceName
    Start-ServiceAndWait (Get-Service -Name $serviceName)
    Write-Log $runningLine
}

function Invoke-AlloyEnroll($Profile, [string]$Version) {
    Write-Log 'Enrolling this machine...'
    $uri = ([string]$Profile.agent_url).TrimEnd('/') + '/agent/v1/alloy/enroll'
    $response = Invoke-EnrollRequest $uri $Profile.enrollment_token (New-AlloyEnrollBody $Version)
    if (-not (Test-AlloyEnrollResponse $response)) {
        throw 'Invalid enrollment response.'
    }
    return $response
}

function Test-AlloyEnrollResponse($Response) {
    if ($Response -isnot [Management.Automation.PSCustomObject]) {
        return $false
    }
    foreach ($name in @('token', 'instance_id', 'bootstrap')) {
        $member = $Response.PSObject.Properties[$name]
        if ($null -eq $member -or $member.Value -isnot [string] -or $member.Value.Length -eq 0) {
            return $false
        }
    }
    if ($Response.token -notmatch $alloyTokenPattern -or $Response.instance_id -match "[`r`n]") {
        return $false
    }
    foreach ($flag in (Get-AlloyFlags $Response)) {
        if ($flag -isnot [string] -or $flag -notmatch $alloyFlagPattern) {
            return $false
        }
    }
    return $true
}

# The flags of an enrollment response or a saved state, as a list. The server always sends the
# member; a response without it carries no flags, so it reads as an empty list.
function Get-AlloyFlags($Object) {
    if ($null -eq $Object.PSObject.Properties['flags']) {
        return , @()
    }
    return , @($Object.flags)
}

function New-AlloyState($Profile, [string]$InstanceId, [object[]]$Flags, [string]$Version, [bool]$KeyCreated = $false) {
    $state = [ordered]@{
        agent_url = [string]$Profile.agent_url
        mode = 'enroll'
        instance_id = $InstanceId
        flags = [string[]]$Flags
    }
    if ($Version) {
        $state['version'] = $Version
    }
    if ($KeyCreated) {
        $state['registry_key_created'] = $true
    }
    return [pscustomobject]$state
}

# Whether this setup created Alloy's registry key (the state says so), rather than finding it.
function Test-AlloyKeyCreated($State) {
    return (Get-MemberText $State 'registry_key_created') -eq [string]$true
}

# § Delegated install: Elastic Agent and the Brindlewave Agent.
# These kinds bring installers of their own; the setup records only the server they belong to.

$alreadyInstalledLine = 'The agent is already installed. Keeping its identity; upgrades use its existing management path.'
$enrollmentTokenVariable = 'BRINDLEWAVE_ENROLLMENT_TOKEN'

function Install-Delegated($Profile) {
    $state = Read-State
    if ($null -ne $state -and (Get-MemberText $state 'agent_url') -ne [string]$Profile.agent_url) {
        throw 'This agent is already installed for another server.'
    }
    $service = Get-Service -Name $serviceName -ErrorAction SilentlyContinue
    if ($null -ne $state -and $null -ne $service) {
        # The agent keeps its own identity and upgrades itself through its own management.
        Write-Log $alreadyInstalledLine
        return
    }
    if ($null -ne $service) {
        throw 'An existing agent service must be migrated before this installer can manage it.'
    }

    if ($agent -eq 'brindlewave-agent') {
        Install-BrindlewaveRunner $Profile
        $version = $setupVersion
    }
    else {
        Install-ElasticAgent $Profile
        $version = [string]$payloads.$agent.version
    }
    # Only after the agent's own installer succeeded: a failed attempt leaves nothing that would
    # make the next one skip that installer.
    Save-State ([ordered]@{ agent_url = [string]$Profile.agent_url; mode = 'enroll' })
    Install-RemovalEntry $version | Out-Null
    Write-Log 'Installed. Confirm enrollment and health in Fleet > Agents.'
}

# The runner takes its enrollment token from the environment, so the token never stands on a
# command line. The variable lives only for this one call; the runner alone inherits it.
function Install-BrindlewaveRunner($Profile) {
    $runner = Join-Path $programDir 'brindlewave-agent.exe'
    Invoke-Checked $env:BRINDLEWAVE_SETUP_EXE @('--extract-runner', $runner)
    try {
        [Environment]::SetEnvironmentVariable($enrollmentTokenVariable, [string]$Profile.enrollment_token, 'Process')
        Invoke-Checked $runner @('install', '--server-url', [string]$Profile.agent_url)
    }
    finally {
        # [NullString]: a plain $null would reach .NET as an empty value, which removes the variable
        # on .NET Framework but keeps it, empty, on .NET Core.
        [Environment]::SetEnvironmentVariable($enrollmentTokenVariable, [NullString]::Value, 'Process')
    }
}

# Elastic's installer takes the token only as an argument; Invoke-Checked never shows the command
# line, and the installer's own lines pass through the redacting writer. It logs to its error
# stream, so only its exit code tells a failure. A plain-HTTP listener (loopback only) needs
# --insecure; the scheme is compared exactly as the profile wrote it.
function Install-ElasticAgent($Profile) {
    $exe = Get-Payload $agent
    $url = [string]$Profile.agent_url
    $arguments = @('install', '--non-interactive', '--url', $url, '--enrollment-token', [string]$Profile.enrollment_token)
    if ($url.StartsWith('http://', [StringComparison]::Ordinal)) {
        $arguments += '--insecure'
    }
    Invoke-Checked $exe $arguments
}

# § Removal: tasks, service, removal entry and program files; data only when purging.
# The running removal program is the setup.exe in the program directory, so it stays behind.

function Remove-Agent([bool]$Purge) {
    # Without its state the machine holds nothing this setup owns, whatever else carries these names.
    $state = Read-State
    if ($null -eq $state) {
        throw 'No installation owned by Brindlewave Setup was found.'
    }
    Remove-MinuteTask $taskName
    Remove-MinuteTask $watchdogName
    switch ($agent) {
        'elastic-agent' { Invoke-AgentUninstall (Join-Path $env:ProgramFiles 'Elastic\Agent\elastic-agent.exe') @('uninstall', '--force') }
        'brindlewave-agent' {
            $arguments = @('uninstall')
            if ($Purge) {
                $arguments += '--purge'
            }
            Invoke-AgentUninstall (Join-Path $programDir 'brindlewave-agent.exe') $arguments
        }
        'alloy' {
            Remove-AlloyProgram
            # A key this setup created and the uninstaller left would point Alloy at a data folder
            # that a purge deletes.
            if ((Test-AlloyKeyCreated $state) -and (Test-Path -LiteralPath $alloyKey)) {
                Remove-Item -LiteralPath $alloyKey -Recurse -Force
            }
        }
        default { Remove-CollectorService }
    }
    # setup.exe is the removal program running now.
    Remove-FolderContent $programDir 'setup.exe'
    if ($Purge) {
        Remove-FolderContent $dataDir 'installation.json'
    }
    if ($agent -eq 'telegraf' -and (Test-EventLogSource $serviceName)) {
        Remove-EventLogSource $serviceName
    }
    # After every step that can fail on a file in use, so that a removal that stopped half way can
    # be run again from the list of installed programs.
    Remove-IgnoringErrors (Get-RemovalEntryKey)
    if ($Purge) {
        # The state goes last, so that a purge that stops half way can be run again.
        Remove-Item -LiteralPath $dataDir -Recurse -Force
    }
    Write-Log 'Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes.'
    if (-not $Purge) {
        Write-Log 'Protected enrollment state was retained for repair. Use --purge to remove credentials.'
    }
}

# A delegated agent removes itself with its own program. When both that program and the service are
# gone, an earlier removal already ran it and stopped at a later step: there is nothing left to run.
function Invoke-AgentUninstall([string]$Exe, [string[]]$Arguments) {
    if (-not (Test-Path -LiteralPath $Exe -PathType Leaf) -and $null -eq (Get-Service -Name $serviceName -ErrorAction SilentlyContinue)) {
        return
    }
    Invoke-Checked $Exe $Arguments
}

# Alloy's uninstaller removes its service, registry key and binaries. "_?=" makes it run in place
# rather than from a temporary copy, so that waiting for it waits for the removal; it cannot delete
# itself, so its folder goes afterwards.
function Remove-AlloyProgram {
    $folder = Join-Path $env:ProgramFiles 'GrafanaLabs\Alloy'
    $uninstaller = Join-Path $folder 'uninstall.exe'
    if (-not (Test-Path -LiteralPath $uninstaller -PathType Leaf)) {
        return
    }
    $process = Start-Process -FilePath $uninstaller -ArgumentList ('/S _?=' + $folder) -Wait -PassThru
    if ($process.ExitCode -ne 0) {
        throw ('The Alloy uninstaller failed (exit ' + $process.ExitCode + ').')
    }
    Remove-IgnoringErrors $folder
}

# A service already deleted, by hand or by an earlier removal, is skipped.
function Remove-CollectorService {
    if ($null -eq (Get-Service -Name $serviceName -ErrorAction SilentlyContinue)) {
        return
    }
    Stop-ServiceAndWait $serviceName
    # 1072: an earlier removal already marked it for deletion while another program (the Services
    # console, say) held it open; the service manager deletes it once that program lets go.
    Invoke-ServiceControl @('delete', $serviceName) @(1072)
}

function Remove-IgnoringErrors([string]$Path) {
    try {
        if ($Path.StartsWith('HKLM:')) {
            Remove-Item -LiteralPath $Path -Recurse -Force -ErrorAction SilentlyContinue
        }
        elseif (Test-Path -LiteralPath $Path) {
            Remove-Tree $Path
        }
    }
    catch {
    }
}

# Everything in the folder, hidden items included, except the one item named $Keep.
function Remove-FolderContent([string]$Path, [string]$Keep) {
    foreach ($item in @(Get-ChildItem -LiteralPath $Path -Force | Where-Object { $_.Name -ne $Keep })) {
        Remove-Tree $item.FullName
    }
}

# Run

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
    Open-RunLog $agent $action
    if ($action -eq 'watch') {
        Watch-Service
        Complete-Run 0
        exit 0
    }

    $payloads = '__PAYLOADS__' | ConvertFrom-Json

    $mutex = New-SetupLock ('Global\Brindlewave-Setup-' + $agent)
    if ($null -eq $mutex -or -not (Enter-SetupLock $mutex)) {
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
    Complete-Run 0
    exit 0
}
catch {
    Write-Log ('Setup failed: ' + (Get-FailureText $_))
    Write-Log 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    Complete-Run 1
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
