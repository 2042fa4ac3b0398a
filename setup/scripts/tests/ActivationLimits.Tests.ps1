# Activation without an answer, without state or service, and the status and body of failed
# requests under both PowerShell editions.

BeforeAll {
    . (Join-Path $PSScriptRoot 'ActivationCases.ps1')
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
