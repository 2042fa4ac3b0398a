# The watchdog end to end: a Vector service start pending too long is ended, anything else is left.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
    function New-Machine { New-TestMachine (Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))) }
}

Describe 'Watch-Service' {
    # The limit is scaled up tenfold (1200 s instead of 120 s) so that a slow test run cannot carry
    # a start from below the limit to above it; the seeded ages scale with it (90 s -> 900 s, 150 s -> 1500 s).
    It 'with the service <case>' -ForEach @(
        @{ case = 'pending for 900 seconds of a 1200-second limit does nothing'; seconds = 900; status = 'StartPending'; lines = @(); killed = $false }
        @{ case = 'pending for 1500 seconds of a 1200-second limit ends its process'; seconds = 1500; status = 'StartPending'; killed = $true
            lines = @('Ended a service start waiting for its configuration; the service manager restarts it.') }
        @{ case = 'running for 1500 seconds does nothing'; seconds = 1500; status = 'Running'; lines = @(); killed = $false }
        @{ case = 'missing does nothing'; seconds = 0; status = $null; lines = @(); killed = $false }
    ) {
        $machine = New-Machine
        Use-FakeMachine $machine {
            param($m)
            if ($status) {
                Add-FakeService $m 'vector' '"C:\Program Files\Brindlewave\vector\0.60.0\vector.exe" --config "b"'
                $m.services['vector'].status = $status
                $m.services['vector'].processId = Add-FakeProcess $m 'vector' ([datetime]::Now.AddSeconds(-$seconds))
            }
        } | Out-Null
        $script = Set-ScriptConstant (Get-RenderedSetupScript) 'pendingStartLimitSeconds' '1200'
        $result = Invoke-SetupScript $machine ([ordered]@{ action = 'watch'; agent = 'vector' }) -Script $script
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -BeExactly $lines
        $after = Use-FakeMachine $machine
        # Only an ended start is worth an event; a quiet minute leaves no trace at all.
        if ($killed) {
            @($after.events | ForEach-Object { "$($_.eventId) $($_.entryType) $($_.source)" }) | Should -BeExactly @('1011 Warning Brindlewave Setup')
            @(Get-RunLog $machine 'vector').Count | Should -Be 3
        }
        else {
            $after.events | Should -BeNullOrEmpty
            Get-RunLog $machine 'vector' | Should -BeNullOrEmpty
        }
        if ($status) {
            $after.processes.Count | Should -Be $(if ($killed) { 0 } else { 1 })
            [bool]$after.services['vector'].Contains('killed') | Should -Be $killed
        }
    }
}

Describe 'Watchdog limit' {
    It 'ends a start pending for more than two minutes in the shipped script' {
        Get-RenderedSetupScript | Should -Match '(?m)^\$pendingStartLimitSeconds = 120$'
    }
}
