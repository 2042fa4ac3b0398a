# What removal leaves for the next install: a removal without purge keeps the machine identity for a
# repair, and only a purge frees the machine for another server. Real Telegraf installs against the
# listener stand-in (CollectorCases.ps1) and real removals (RemovalCases.ps1) on one fake machine.

BeforeAll {
    . (Join-Path $PSScriptRoot 'CollectorCases.ps1')
    . (Join-Path $PSScriptRoot 'RemovalCases.ps1')
}

Describe 'Install after removal' {
    BeforeAll { $listener = Start-ListenerStandIn }
    AfterAll { Stop-ListenerStandIn $listener }

    It 'reinstalls with the kept identity after a removal, refuses another server until a purge, and enrolls again after it' {
        $case = New-Case 'telegraf'
        $agentToken = 'bwt_LifecycleAgentToken-1'
        Add-TestSecret $case.Machine $agentToken
        Add-EnrollAnswer 'telegraf' $agentToken
        (Invoke-Install $case).ExitCode | Should -Be 0
        $stateBytes = [IO.File]::ReadAllBytes($case.StatePath)
        $setup = Join-Path $case.ProgramDir 'setup.exe'
        $removalProgram = [IO.File]::ReadAllBytes($setup)

        $removal = Invoke-Removal $case $false
        $removal.ExitCode | Should -Be 0
        $removal.Lines | Should -BeExactly @('Telegraf setup for Windows amd64.', $removedLine, $retainedLine, 'Setup finished.')
        @(Get-ChildItem -LiteralPath $case.ProgramDir -Force).Name | Should -BeExactly @('setup.exe')
        [IO.File]::ReadAllBytes($setup) | Should -Be $removalProgram
        $machine = Use-FakeMachine $case.Machine
        $machine.services.Count + $machine.tasks.Count + $machine.eventSources.Count | Should -Be 0
        $machine.acls[(Get-FakeAclKey $case.DataDir)].sddl | Should -BeExactly 'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'

        $repair = Invoke-Install $case
        $repair.ExitCode | Should -Be 0
        $repair.Lines | Should -BeExactly @('Telegraf setup for Windows amd64.', 'Verified the archive checksum.', 'Keeping the existing machine identity.', $waitingLine, 'Setup finished.')
        (Get-Requests POST '*/enroll').Count | Should -Be 1
        [IO.File]::ReadAllBytes($case.StatePath) | Should -Be $stateBytes
        (Use-FakeMachine $case.Machine).services.Contains('brindlewave-telegraf') | Should -BeTrue

        # The same listener spelled without the final "/" is another server to the setup.
        $otherServer = $listener.Url
        $refused = Invoke-Install $case -AgentUrl $otherServer
        $refused.ExitCode | Should -Be 1
        $refused.Lines[-2] | Should -BeExactly 'Setup failed: This installation belongs to a different server or enrollment mode. Remove it with credential purge before moving it.'

        $purge = Invoke-Removal $case $true
        $purge.ExitCode | Should -Be 0
        $purge.Lines | Should -BeExactly @('Telegraf setup for Windows amd64.', $removedLine, 'Setup finished.')
        Test-Path -LiteralPath $case.DataDir | Should -BeFalse

        $moved = Invoke-Install $case -AgentUrl $otherServer
        $moved.ExitCode | Should -Be 0
        $moved.Lines | Should -Contain 'Enrolling this machine...'
        (Get-Requests POST '*/enroll').Count | Should -Be 2
        (Get-Content -Raw -LiteralPath $case.StatePath | ConvertFrom-Json).agent_url | Should -BeExactly $otherServer
    }
}
