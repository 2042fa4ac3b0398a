# The wait for a collector's start after its configuration is ready lasts 30 seconds: the fake's
# clock lets a start of that many seconds finish within the script's wait, and one second more not.

BeforeAll {
    . (Join-Path $PSScriptRoot 'ActivationCases.ps1')
}

Describe 'The wait for a service start' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'sees a start of <seconds> seconds <outcome>' -ForEach @(
        @{ seconds = 30; outcome = 'run'; exitCode = 0; line = 'The service is running. Confirm its heartbeat in Fleet > Agents.'; task = $false }
        @{ seconds = 31; outcome = 'time out, keeping the activation task'; exitCode = 1; task = $true
            line = 'Setup failed: Time out has expired and the operation has not been completed.' }
    ) {
        Add-ListenerAnswer $listener -Path $configPath -Status 200 -Body 'config'
        $machine = New-InstalledMachine $listener.Url 'Stopped'
        Use-FakeMachine $machine { param($m) $m.services['brindlewave-telegraf'].startSeconds = $seconds } | Out-Null
        $result = Invoke-Activate $machine
        $result.ExitCode | Should -Be $exitCode
        $result.Lines[1] | Should -BeExactly $line
        (Use-FakeMachine $machine).tasks.Contains('brindlewave-telegraf-activation') | Should -Be $task
    }
}
