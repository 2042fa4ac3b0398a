# § Dispatch: the request's kind and action, the setup lock, and the exit code.

$kinds = @{
    'telegraf' = @{ Label = 'Telegraf'; Service = 'brindlewave-telegraf' }
    'vector' = @{ Label = 'Vector'; Service = 'vector' }
    'elastic-agent' = @{ Label = 'Elastic Agent'; Service = 'Elastic Agent' }
    'brindlewave-agent' = @{ Label = 'Brindlewave Agent'; Service = 'brindlewave-agent' }
    'alloy' = @{ Label = 'Alloy'; Service = 'Alloy' }
}

$lock = $null
try {
    # setup.exe's command text hands over the request as the JSON reader's XML form.
    if ($inputData -is [Xml.XmlElement]) {
        $inputData = ConvertFrom-JsonNode $inputData
    }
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

    $sharedDir = Join-Path $env:ProgramData 'Brindlewave'
    $lock = Enter-SetupLock $sharedDir $agent
    if ($null -eq $lock) {
        throw 'Another setup operation is already running for this agent.'
    }
    Protect-Directory $sharedDir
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
    if ($null -ne $lock) {
        $lock.Dispose()
    }
}
