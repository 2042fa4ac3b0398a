# Removal of a collector whose service does not stop at once: a start still pending (Vector during a
# server outage), a stop that takes time, a process that runs on after the service manager reports
# the service stopped. The fake's clock decides whether the script's bounded waits get there
# (helpers in RemovalCases.ps1).

BeforeAll {
    . (Join-Path $PSScriptRoot 'RemovalCases.ps1')
    $timeOutLine = 'Setup failed: Time out has expired and the operation has not been completed.'

    # An installed Vector whose service has this status, takes $StopSeconds to stop and whose
    # process, which holds the agent's program file, runs on $LingerSeconds after the stop.
    function New-StoppingCase([string]$Status, [int]$StopSeconds, [int]$LingerSeconds) {
        $case = New-RemovalCase 'vector'
        Set-InstalledAgent $case
        $image = Join-Path $case.ProgramDir "$($case.Version)/agent.exe"
        $case | Add-Member -NotePropertyName Image -NotePropertyValue $image
        Use-FakeMachine $case.Machine {
            param($m)
            $service = $m.services['vector']
            $service.status = $Status
            $service.startBehaviour = 'StartPending'
            $service.stopSeconds = $StopSeconds
            $service.processLingerSeconds = $LingerSeconds
            $m.processes.Remove([string]$service.processId)
            $service.processId = Add-FakeProcess $m 'vector' -Image $image
        } | Out-Null
        $case
    }
}

Describe 'Stopping the service on removal' {
    It 'removes Vector <case>' -ForEach @(
        @{ case = 'stuck in Start Pending with the watchdog gone, by ending its process'; status = 'StartPending'; stopSeconds = 0; linger = 0 }
        @{ case = 'whose stop takes 30 seconds, without Stop-Service''s waiting warning'; status = 'Running'; stopSeconds = 30; linger = 0 }
        @{ case = 'whose process runs on for 30 seconds after the stop, deleting its files after it ended'; status = 'Running'; stopSeconds = 0; linger = 30 }
    ) {
        $case = New-StoppingCase $status $stopSeconds $linger
        Use-FakeMachine $case.Machine { param($m) $m.tasks.Remove('brindlewave-vector-watchdog') } | Out-Null

        $result = Invoke-Removal $case $false
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -BeExactly (Get-RemovedLines $case $false)
        $machine = Use-FakeMachine $case.Machine
        @($machine.services.Keys) | Should -BeExactly @('contosobackup')
        $machine.processes.Count | Should -Be 0
        @($machine.calls | ForEach-Object { @($_.arguments) -join ' ' }) | Should -BeExactly @('delete vector')
        Get-Tree $case.ProgramDir | Should -BeExactly @('setup.exe = the removal program')
    }

    # 30 seconds is the limit of each wait: one second more and the removal stops, keeping what a
    # rerun needs (the entry, the files, the state).
    It 'stops after 30 seconds when <case>' -ForEach @(
        @{ case = 'the stop takes 31 seconds'; stopSeconds = 31; linger = 0; service = $true }
        @{ case = 'the process runs on for 31 seconds after the stop'; stopSeconds = 0; linger = 31; service = $false }
    ) {
        $case = New-StoppingCase 'Running' $stopSeconds $linger
        $image = $case.Image

        $result = Invoke-Removal $case $false
        $result.ExitCode | Should -Be 1
        $failure = if ($service) { $timeOutLine } else {
            "Setup failed: Cannot remove item ${image}: The process cannot access the file '$image' because it is being used by another process."
        }
        $result.Lines | Should -BeExactly @('Vector setup for Windows amd64.', $failure, $retryLine)
        $machine = Use-FakeMachine $case.Machine
        $machine.services.Contains('vector') | Should -Be $service
        $machine.registry.Contains($case.Entry.ToLowerInvariant()) | Should -BeTrue
        Test-Path -LiteralPath $image | Should -BeTrue
        Test-Path -LiteralPath $case.StatePath | Should -BeTrue
    }
}
