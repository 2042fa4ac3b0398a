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
            Set-RegistryValue $serviceKey 'ImagePath' $command $expandableStringKind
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
            Set-RegistryValue $serviceKey 'ImagePath' $previousCommand $expandableStringKind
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

