# Activation without an answer, without state or service, with a broken state, the body of a
# failed probe as Windows PowerShell 5.1 would have altered it, and the probe's time limit.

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

Describe 'A state that lacks a member the probe reads' {
    It 'fails the run instead of waiting for a server it never asked' {
        $listener = Start-ListenerStandIn
        try {
            $machine = New-InstalledMachine $listener.Url 'Stopped' -Without 'config_url'
            $result = Invoke-Activate $machine
            $requests = @(Get-ListenerRequests $listener)
        }
        finally { Stop-ListenerStandIn $listener }
        $result.ExitCode | Should -Be 1
        $result.Lines[0] | Should -BeExactly 'Telegraf setup for Windows amd64.'
        $result.Lines[1] | Should -BeLike "Setup failed: *'config_url'*"
        $result.Lines[2] | Should -BeExactly $retryLine
        $requests | Should -BeNullOrEmpty
    }
}

Describe 'The body of a failed probe, as Windows PowerShell 5.1 would alter it' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    # 5.1 keeps a failed request's body only with a Content-Length above 0, strips every <...> from
    # it, and reads a body without a charset as ISO-8859-1.
    It 'shows the detail of a render error unchanged: <case>' -ForEach @(
        @{ case = 'a tag-like span, with a length'; detail = 'template: outputs.http: value is <nil>; expected ''>'' after "url"'; chunked = $false }
        @{ case = 'a tag-like span, chunked'; detail = 'template: value is <nil>'; chunked = $true }
        @{ case = 'letters beyond ASCII, without a charset'; detail = 'Vorlage für Zürich: Wert fehlt'; chunked = $false }
    ) {
        Add-ListenerAnswer $listener -Path $configPath -Status 503 -Body (New-ProblemDocument 'config.render_error' $detail) -Chunked:$chunked
        $result = Invoke-Activate (New-InstalledMachine $listener.Url 'Stopped')
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -BeExactly @('Telegraf setup for Windows amd64.', "Configuration needs attention: $detail",
            'Installed; configuration must be corrected in Brindlewave. Open Fleet > Agents > Explain. Setup will retry each minute after the correction.',
            'Setup finished.')
    }
}

Describe 'The agent token echoed in the detail of a render error' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    # The detail is cut to 1,000 characters; no piece of the token may survive the cut or a changed form.
    It 'shows no part of the token when the detail holds it <case>' -ForEach @(
        @{ case = 'across the cut'; text = { ('x' * 995) + $agentToken + ' end' }; shown = ('x' * 995) + '[redacted]'.Substring(0, 5) }
        @{ case = 'in upper case'; text = { 'bad ' + $agentToken.ToUpperInvariant() }; shown = 'bad [redacted]' }
        @{ case = 'broken over two lines'; text = { 'bad ' + $agentToken.Insert(8, "`n") }; shown = 'bad [redacted]' }
    ) {
        $detail = & $text
        Add-ListenerAnswer $listener -Path $configPath -Status 503 -Body (New-ProblemDocument 'config.render_error' $detail)
        $result = Invoke-Activate (New-InstalledMachine $listener.Url 'Stopped')
        $result.ExitCode | Should -Be 0
        $result.Lines[1] | Should -BeExactly "Configuration needs attention: $shown"
    }
}

Describe 'The time limit of the probe' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    # The answer's body trickles while the machine's clock moves on; the headers come at once.
    It 'bounds the whole probe, body included, by 20 seconds: <seconds> s <outcome>' -ForEach @(
        @{ seconds = 15; outcome = 'starts the service'; line = 'The service is running. Confirm its heartbeat in Fleet > Agents.' }
        @{ seconds = 25; outcome = 'waits with status 0'; line = 'Installed; waiting for configuration (HTTP 0). Setup will retry each minute.' }
    ) {
        $machine = New-InstalledMachine $listener.Url 'Stopped'
        Add-ListenerAnswer $listener -Path $configPath -Status 200 -Body ('config ' * 40) -TrickleSeconds $seconds -Clock $machine.Clock
        $result = Invoke-Activate $machine
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -BeExactly @('Telegraf setup for Windows amd64.', $line, 'Setup finished.')
    }
}
