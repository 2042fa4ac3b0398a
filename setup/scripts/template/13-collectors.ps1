# § Collector install: Telegraf and Vector.

# Either collector accepts both collector prefixes; \z, because "$" would also allow a final line feed.
$collectorTokenPattern = '^(' + [regex]::Escape($agentTokenPrefixes['telegraf']) + '|' + [regex]::Escape($agentTokenPrefixes['vector']) + ')[A-Za-z0-9_-]+\z'

function Test-EnrollResponse($Response) {
    if ($Response -isnot [Management.Automation.PSCustomObject]) {
        return $false
    }
    $token = $Response.PSObject.Members['token']
    $instance = $Response.PSObject.Members['instance_id']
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
    if ($null -ne $item.PSObject.Members['Environment']) {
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
    Set-RegistryValue $key 'Environment' ([string[]]$entries.ToArray()) 'MultiString'
    if (-not (Test-EventLogSource $serviceName)) {
        New-EventLogSource $serviceName 'Application'
    }
}

# Installs or updates a collector: the existing service must be this installer's, the executable
# is staged before any enrollment, and a failed update puts the previous service command back.
function Install-Collector($Profile) {
    $state = Read-State
    $service = Get-OwnedCollectorService $Profile $state
    # Download first: a failed download spends no use of the enrollment token.
    $exe = Get-Payload $agent
    $version = [string]$payloads.$agent.version
    $state = Get-CollectorIdentity $Profile $state $version
    $command = New-CollectorCommand $state $exe

    $previousCommand = $null
    if ($null -ne $service) {
        $previousCommand = [string](Get-UnexpandedRegistryValue (Get-ServiceKey) 'ImagePath')
        Stop-ServiceAndWait $serviceName
    }
    try {
        Set-CollectorService $service $command $state
        Install-CollectorTasks $version
        Start-Collector $Profile $state
    }
    catch {
        if ($null -ne $previousCommand) {
            Restore-CollectorService $previousCommand $version
        }
        throw
    }
}

# The collector's existing service, or null when there is none. Refuses a state of another server
# or mode, a service this installer does not own, and (Telegraf) another Telegraf service.
function Get-OwnedCollectorService($Profile, $State) {
    if ($null -ne $State -and ((Get-MemberText $State 'agent_url') -ne [string]$Profile.agent_url -or (Get-MemberText $State 'mode') -ne [string]$Profile.mode)) {
        throw 'This installation belongs to a different server or enrollment mode. Remove it with credential purge before moving it.'
    }
    $service = Get-Service -Name $serviceName -ErrorAction SilentlyContinue
    if ($null -ne $service) {
        if ($null -eq $State) {
            throw ('The ' + $serviceName + ' service already exists and is not owned by this installer. Migrate or remove that installation first.')
        }
        $current = [string](Get-UnexpandedRegistryValue (Get-ServiceKey) 'ImagePath')
        if (-not $current.StartsWith('"' + $programDir + [IO.Path]::DirectorySeparatorChar, [StringComparison]::OrdinalIgnoreCase)) {
            throw 'The existing service does not run an agent owned by this installer.'
        }
    }
    if ($agent -eq 'telegraf' -and $null -ne (Get-Service -Name 'telegraf' -ErrorAction SilentlyContinue)) {
        throw 'Another Telegraf service exists. Migrate or remove it before installing an additional collector.'
    }
    return $service
}

# The machine's identity: the saved one, or a new enrollment saved before the service changes, so
# that a retry reuses it.
function Get-CollectorIdentity($Profile, $State, [string]$Version) {
    if ($null -ne $State) {
        Write-Log 'Keeping the existing machine identity.'
        return $State
    }
    $State = New-CollectorState $Profile $Version
    $Script:Secrets.Add([string]$State.token)
    Save-State $State
    return $State
}

# The service command: Vector reads its bootstrap file, Telegraf takes the configuration URL.
function New-CollectorCommand($State, [string]$Exe) {
    if ($agent -eq 'vector') {
        $bootstrap = Join-Path $dataDir 'bootstrap.toml'
        Write-Private $bootstrap (New-VectorBootstrap $State)
        return '"' + $Exe + '" --config "' + $bootstrap + '"'
    }
    return '"' + $Exe + '" --service-name ' + $serviceName + ' --config "' + $State.config_url + '" --config-url-watch-interval 1m --config-url-retry-attempts -1'
}

# Creates the service or points the existing one at the new command, protects its key before
# credentials go in (Telegraf's service environment), and sets its restart actions.
function Set-CollectorService($Service, [string]$Command, $State) {
    $serviceKey = Get-ServiceKey
    if ($null -ne $Service) {
        Set-RegistryValue $serviceKey 'ImagePath' $Command $expandableStringKind
        Set-Service -Name $serviceName -StartupType Automatic
    }
    else {
        New-Service -Name $serviceName -DisplayName ($label + ' (Brindlewave)') -BinaryPathName $Command -StartupType Automatic | Out-Null
    }
    # Registry values carry no access control of their own: protect the key before credentials go in.
    $security = New-Object Security.AccessControl.RegistrySecurity
    $security.SetSecurityDescriptorSddlForm($serviceKeySddl)
    Set-Acl -LiteralPath $serviceKey -AclObject $security
    if ($agent -eq 'telegraf') {
        Set-TelegrafEnvironment $State
    }
    Set-ServiceFailureActions
}

# The removal entry and the tasks that start setup.exe: activation, and Vector's watchdog.
function Install-CollectorTasks([string]$Version) {
    $setup = Install-RemovalEntry $Version
    Install-ActivationTask $setup
    if ($agent -eq 'vector') {
        Install-WatchdogTask $setup
    }
}

# Starts the service once the server has its configuration; a class image's service waits for
# each clone's boot instead.
function Start-Collector($Profile, $State) {
    if ($Profile.mode -eq 'class') {
        # The class credential is shared by every clone: the image's build machine must not
        # register itself, so the service first starts on each clone's boot.
        Remove-MinuteTask $taskName
        Write-Log 'Class image configured. The service starts automatically on each clone.'
        return
    }
    Activate $State
}

# After a failed update: the previous command runs again. Both service calls here are best effort:
# the run already fails, and the failure at hand is the one to report.
function Restore-CollectorService([string]$PreviousCommand, [string]$Version) {
    try {
        # The new command's process must let go of its files.
        Stop-ServiceAndWait $serviceName
    }
    catch {
        # Ignored: a stop that fails or times out leaves the service to the restart request below.
    }
    Set-RegistryValue (Get-ServiceKey) 'ImagePath' $PreviousCommand $expandableStringKind
    try {
        # A request only: this path already fails the run and must not wait on the service.
        (Get-Service -Name $serviceName).Start()
    }
    catch {
        # Ignored: a service that does not start now is started by its failure actions or the next run.
    }
    Undo-VersionUpdate $PreviousCommand $Version
    Write-Log 'Restored the previous service command.'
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

