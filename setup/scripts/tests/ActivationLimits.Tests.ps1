# Activation without an answer, without state or service, and the status and body of failed
# requests under both PowerShell editions.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot 'ListenerStandIn.psm1') -Force
    $retryLine = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    $runningLine = 'The service is running. Confirm its heartbeat in Fleet > Agents.'
    $agentToken = 'bwt_ActivationAgentToken-0123'
    $configPath = '/agent/v1/telegraf/config'

    function New-Machine { New-TestMachine (Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))) }

    # An installed Telegraf: its state, its service and its activation task.
    function New-InstalledMachine([string]$ListenerUrl, [string]$Status, [string]$StartBehaviour = 'Running', [switch]$NoState, [switch]$NoService) {
        $machine = New-Machine
        Add-TestSecret $machine $agentToken
        $dataDir = Join-Path $machine.ProgramData 'Brindlewave/telegraf'
        New-Item -ItemType Directory -Force -Path $dataDir | Out-Null
        if (-not $NoState) {
            $state = [ordered]@{ token = $agentToken; instance_id = 'i-1'; config_url = $ListenerUrl + $configPath
                agent_url = $ListenerUrl; mode = 'enroll'; user_agent = 'Telegraf/1.40.2' }
            [IO.File]::WriteAllText((Join-Path $dataDir 'installation.json'), (ConvertTo-Json $state -Compress))
        }
        Use-FakeMachine $machine {
            param($m)
            if (-not $NoService) {
                Add-FakeService $m 'brindlewave-telegraf' '"C:\Program Files\Brindlewave\telegraf\1.40.2\telegraf.exe" --service-name brindlewave-telegraf'
                $m.services['brindlewave-telegraf'].status = $Status
                $m.services['brindlewave-telegraf'].startBehaviour = $StartBehaviour
            }
            $m.tasks['brindlewave-telegraf-activation'] = [ordered]@{ name = 'Brindlewave-telegraf-activation' }
        } | Out-Null
        $machine
    }

    function Invoke-Activate($Machine, [string]$Script = (Get-RenderedSetupScript)) {
        Invoke-SetupScript $Machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) -Script $Script
    }

}

Describe 'Activate without an answer' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'waits with status 0 when the server <case>' -ForEach @(
        @{ case = 'is unreachable'; slow = $false }
        @{ case = 'answers after the time-out'; slow = $true }
    ) {
        if ($slow) {
            $url = $listener.Url
            Add-ListenerAnswer $listener -Path $configPath -DelayMilliseconds 60000
        }
        else {
            $closed = Start-ListenerStandIn
            Stop-ListenerStandIn $closed
            $url = $closed.Url
        }
        $machine = New-InstalledMachine $url 'Stopped'
        $result = Invoke-Activate $machine (Set-ScriptConstant (Get-RenderedSetupScript) 'probeTimeoutSeconds' '2')
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -BeExactly @('Telegraf setup for Windows amd64.',
            'Installed; waiting for configuration (HTTP 0). Setup will retry each minute.', 'Setup finished.')
        (Use-FakeMachine $machine).tasks.Contains('brindlewave-telegraf-activation') | Should -BeTrue
    }

    It 'fails without <case>' -ForEach @(
        @{ case = 'a saved state'; noState = $true; noService = $false; message = 'No installed agent state was found.' }
        @{ case = 'its service'; noState = $false; noService = $true; message = 'The installed service is missing. Run the configured installer to repair it.' }
    ) {
        $machine = New-InstalledMachine $listener.Url 'Stopped' -NoState:$noState -NoService:$noService
        $result = Invoke-Activate $machine
        $result.ExitCode | Should -Be 1
        $result.Lines | Should -BeExactly @('Telegraf setup for Windows amd64.', "Setup failed: $message", $retryLine)
        Get-ListenerRequests $listener | Should -BeNullOrEmpty
    }
}

Describe 'Status and body of a failed request' {
    BeforeAll {
        . ([scriptblock]::Create((Get-ScriptFunctionText Get-HttpFailure)))
        # What Windows PowerShell 5.1 throws: a WebException holding an HttpWebResponse.
        class WindowsPowerShellResponse : System.Net.WebResponse {
            [System.Net.HttpStatusCode]$StatusCode
            [byte[]]$Bytes
            WindowsPowerShellResponse([int]$Status, [string]$Body) {
                $this.StatusCode = $Status
                $this.Bytes = [Text.Encoding]::UTF8.GetBytes($Body)
            }
            [System.IO.Stream] GetResponseStream() { return [System.IO.MemoryStream]::new($this.Bytes) }
        }
        function New-WindowsPowerShellResponse([int]$Status, [string]$Body) { [WindowsPowerShellResponse]::new($Status, $Body) }
        function New-FailureRecord($Response, [string]$Details) {
            $status = if ($Response) { 'ProtocolError' } else { 'ConnectFailure' }
            $exception = [Net.WebException]::new('The remote server returned an error.', $null, $status, $Response)
            $record = [Management.Automation.ErrorRecord]::new($exception, 'WebCmdletWebResponseException', 'InvalidOperation', $null)
            if ($Details) { $record.ErrorDetails = [Management.Automation.ErrorDetails]::new($Details) }
            $record
        }
    }

    It 'reads a Windows PowerShell 5.1 failure <case>' -ForEach @(
        @{ case = 'with the body in its error details'; status = 503; stream = 'ignored'; details = '{"code":"config.render_error"}'; body = '{"code":"config.render_error"}' }
        @{ case = 'with the body only in its response'; status = 403; stream = 'blocked'; details = ''; body = 'blocked' }
        @{ case = 'without a response'; status = 0; stream = $null; details = ''; body = '' }
    ) {
        $response = if ($null -ne $stream) { New-WindowsPowerShellResponse $status $stream } else { $null }
        $failure = Get-HttpFailure (New-FailureRecord $response $details)
        $failure.Status | Should -Be $status
        $failure.Body | Should -BeExactly $body
    }
}
