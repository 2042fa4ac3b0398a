# Collector installs that must stop: refused machines and invalid enrollment answers, end to end
# on a fake machine (helpers in CollectorCases.ps1).

BeforeAll { . (Join-Path $PSScriptRoot 'CollectorCases.ps1') }

Describe 'Refusals before any change' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'refuses <case>' -ForEach @(
        @{ case = 'a state of another server'; seed = 'state-url'; message = 'This installation belongs to a different server or enrollment mode. Remove it with credential purge before moving it.' }
        @{ case = 'a state of another mode'; seed = 'state-mode'; message = 'This installation belongs to a different server or enrollment mode. Remove it with credential purge before moving it.' }
        @{ case = 'a service without state'; seed = 'foreign-service'; message = 'The brindlewave-telegraf service already exists and is not owned by this installer. Migrate or remove that installation first.' }
        @{ case = 'a service running a program elsewhere'; seed = 'outside-command'; message = 'The existing service does not run an agent owned by this installer.' }
        @{ case = 'an upstream Telegraf service'; seed = 'upstream'; message = 'Another Telegraf service exists. Migrate or remove it before installing an additional collector.' }
    ) {
        $case = New-Case 'telegraf'
        $token = 'bwt_SavedToken-1'
        Add-TestSecret $case.Machine $token
        $own = '"' + (Join-Path $case.ProgramDir '1.39.0/telegraf.exe') + '" --service-name brindlewave-telegraf'
        switch ($seed) {
            'state-url' { Set-Installed $case (New-SavedState $case $token -AgentUrl 'https://other.example/') $own }
            'state-mode' { Set-Installed $case (New-SavedState $case $token -Mode 'class') $own }
            'foreign-service' { Use-FakeMachine $case.Machine { param($m) Add-FakeService $m 'brindlewave-telegraf' $own } | Out-Null }
            'outside-command' { Set-Installed $case (New-SavedState $case $token) ('"' + $case.ProgramDir + '-old/telegraf.exe" --service-name x') }
            'upstream' { Use-FakeMachine $case.Machine { param($m) Add-FakeService $m 'telegraf' '"C:\Program Files\Telegraf\telegraf.exe"' } | Out-Null }
        }
        Assert-RefusedUnchanged $case 'Telegraf' $message
    }
}

Describe 'Invalid enrollment responses' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'refuses <case> and saves no state' -ForEach @(
        @{ case = 'a token with a character outside the alphabet'; token = 'bwt_abc$def'; instance = 'i-1' }
        @{ case = 'a token without the underscore'; token = 'bwtabcdef'; instance = 'i-1' }
        @{ case = 'the Alloy prefix'; token = 'bwa_abcdef'; instance = 'i-1' }
        @{ case = 'a token ending in a line feed'; token = "bwt_abcdef`n"; instance = 'i-1' }
        @{ case = 'an instance id over two lines'; token = 'bwt_abcdef'; instance = "i-1`r`ni-2" }
    ) {
        $case = New-Case 'telegraf'
        Add-TestSecret $case.Machine $token.Trim()
        Add-EnrollAnswer 'telegraf' $token $instance
        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 1
        $result.Lines[-3..-1] | Should -BeExactly @('Enrolling this machine...', 'Setup failed: Invalid enrollment response.', $retryLine)
        Test-Path -LiteralPath $case.StatePath | Should -BeFalse
        Test-Path -LiteralPath $case.Exe | Should -BeTrue
        (Use-FakeMachine $case.Machine).services.Count | Should -Be 0
    }
}

Describe 'Failed enrollment requests' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'fails with the message of the request when the server <case>, keeping the staged executable and saving no state' -ForEach @(
        @{ case = 'refuses the enrollment token'; status = 403; delay = 0; message = 'Setup failed: *403*' }
        @{ case = 'answers after the time limit'; status = 200; delay = 120000; message = 'Setup failed: The operation has timed out.' }
    ) {
        $case = New-Case 'telegraf'
        $agentToken = 'bwt_LateAnswerToken-1'
        Add-TestSecret $case.Machine $agentToken
        $body = $(if ($status -eq 200) { ConvertTo-Json @{ token = $agentToken; instance_id = 'i-late' } -Compress } else { New-ProblemDocument 'enrollment.token_spent' })
        Add-ListenerAnswer $listener -Method POST -Path '/agent/v1/telegraf/enroll' -Status $status -Body $body -DelayMilliseconds $delay
        $case.Script = Set-ScriptConstant $case.Script 'enrollTimeoutSeconds' '2'
        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 1
        $result.Lines[-3] | Should -BeExactly 'Enrolling this machine...'
        $result.Lines[-2] | Should -BeLike $message
        $result.Lines[-1] | Should -BeExactly $retryLine
        Test-Path -LiteralPath $case.StatePath | Should -BeFalse
        Test-Path -LiteralPath $case.Exe | Should -BeTrue
        $machine = Use-FakeMachine $case.Machine
        $machine.services.Count | Should -Be 0
        $machine.tasks.Count | Should -Be 0
    }
}

Describe 'The time limit of the enrollment' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    # The answer trickles in while the machine's clock moves on; the headers come at once.
    It 'bounds the whole enroll request, answer included, by 60 seconds: <seconds> s <outcome>' -ForEach @(
        @{ seconds = 55; outcome = 'enrolls'; exitCode = 0 }
        @{ seconds = 65; outcome = 'fails and saves no state'; exitCode = 1 }
    ) {
        $case = New-Case 'telegraf'
        $agentToken = 'bwt_TrickledAnswerToken-1'
        Add-TestSecret $case.Machine $agentToken
        Add-ListenerAnswer $listener -Method POST -Path '/agent/v1/telegraf/enroll' -Body (ConvertTo-Json @{ token = $agentToken; instance_id = 'i-slow' } -Compress) `
            -TrickleSeconds $seconds -Clock $case.Machine.Clock
        $result = Invoke-Install $case
        $result.ExitCode | Should -Be $exitCode
        if ($exitCode -eq 0) {
            $result.Lines[-3..-1] | Should -BeExactly @('Enrolling this machine...', $waitingLine, 'Setup finished.')
            (Get-Content -Raw -LiteralPath $case.StatePath | ConvertFrom-Json).instance_id | Should -BeExactly 'i-slow'
        }
        else {
            $result.Lines[-3..-1] | Should -BeExactly @('Enrolling this machine...', 'Setup failed: The operation has timed out.', $retryLine)
            Test-Path -LiteralPath $case.StatePath | Should -BeFalse
        }
    }
}
