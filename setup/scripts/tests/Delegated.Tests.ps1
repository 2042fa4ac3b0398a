# What a delegated install (Elastic Agent, Brindlewave Agent) does with what it finds: its state
# and the agent's service. Each kind runs the same rows, end to end on a fake machine whose agent
# installer double would succeed if run (helpers in DelegatedCases.ps1).

BeforeAll { . (Join-Path $PSScriptRoot 'DelegatedCases.ps1') }

Describe '<kind> found on the machine' -ForEach @(
    @{ kind = 'elastic-agent' }
    @{ kind = 'brindlewave-agent' }
) {
    BeforeEach {
        $listener = Start-ListenerStandIn
        $case = New-Case $kind
        Set-AgentInstaller $case
    }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'keeps an agent with state and service: one line, and nothing changed, not even the removal entry' {
        Set-Installed $case
        Use-FakeMachine $case.Machine {
            param($m)
            New-FakeRegistryKey $m $case.EntryKey
            Set-FakeRegistryValue $m $case.EntryKey 'DisplayVersion' 'String' '0.9.0'
            Set-FakeRegistryValue $m $case.EntryKey 'Comments' 'String' 'added by an administrator'
        } | Out-Null
        $stateBytes = [IO.File]::ReadAllBytes($case.StatePath)
        $before = Get-MachineSnapshot $case

        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -BeExactly @("$($case.Label) setup for Windows amd64.", $alreadyInstalledLine, 'Setup finished.')
        Get-MachineSnapshot $case | Should -BeExactly $before
        [IO.File]::ReadAllBytes($case.StatePath) | Should -Be $stateBytes
        Get-SetupExeCalls $case | Should -BeNullOrEmpty
        Get-ListenerRequests $listener | Should -BeNullOrEmpty
    }

    It 'repairs an agent whose state remains but whose service is gone: its installer runs again' {
        Set-Installed $case -NoService
        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 0
        $result.Lines[-2..-1] | Should -BeExactly @($installedLine, 'Setup finished.')
        @(Get-InstallerCalls $case).Count | Should -Be 1
        Assert-Installed $case ($listener.Url + '/')
    }

    It 'refuses <row>' -ForEach @(
        @{ row = 'a service without state'; message = 'An existing agent service must be migrated before this installer can manage it.' }
        @{ row = 'a state of another server'; message = 'This agent is already installed for another server.' }
    ) {
        if ($row -eq 'a service without state') { Add-AgentService $case }
        else { Set-Installed $case -AgentUrl 'https://other.example.test/' -NoService }
        $stateBefore = if (Test-Path -LiteralPath $case.StatePath) { [IO.File]::ReadAllBytes($case.StatePath) } else { $null }
        $before = Get-MachineSnapshot $case

        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 1
        $result.Lines | Should -BeExactly @("$($case.Label) setup for Windows amd64.", "Setup failed: $message", $retryLine)
        Get-MachineSnapshot $case | Should -BeExactly $before
        if ($null -eq $stateBefore) { Test-Path -LiteralPath $case.StatePath | Should -BeFalse }
        else { [IO.File]::ReadAllBytes($case.StatePath) | Should -Be $stateBefore }
        Get-SetupExeCalls $case | Should -BeNullOrEmpty
        Get-ListenerRequests $listener | Should -BeNullOrEmpty
        @(Get-ChildItem -LiteralPath $case.ProgramDir) | Should -BeNullOrEmpty
    }
}
