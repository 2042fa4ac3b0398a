# Alloy installs end to end: the real script under the exact command text on a fake machine, with
# the listener stand-in serving the installer archive and the server's enrollment, and a double of
# Alloy's own installer (helpers in AlloyCases.ps1).

BeforeAll { . (Join-Path $PSScriptRoot 'AlloyCases.ps1') }

Describe 'First install and reinstall of Alloy' {
    BeforeAll { $listener = Start-ListenerStandIn }
    AfterAll { Stop-ListenerStandIn $listener }

    It 'enrolls, saves the identity, writes the bootstrap and the arguments, runs the installer, then restarts the service' {
        $flags = @('--stability.level=public-preview', '--disable-reporting', '--Server.HTTP.Listen-Addr=127.0.0.1')
        $case = New-EnrollingCase 'bwa_FirstAlloyToken-9Zq_x' $flags
        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -BeExactly $firstInstallLines

        $requests = @(Get-ListenerRequests $listener)
        $requests.Path | Should -BeExactly @('/agent/v1/alloy/enroll', '/archives/alloy.zip')
        Assert-EnrollRequest $requests[0] 'alloy_version' '1.21.3'

        [IO.File]::ReadAllText($case.Bootstrap) | Should -BeExactly $bootstrapText
        $stateText = [IO.File]::ReadAllText($case.StatePath)
        $stateText | Should -Not -Match 'token'
        $state = Read-AlloyState $case
        @($state.Keys | Sort-Object) | Should -BeExactly @('agent_url', 'flags', 'instance_id', 'mode', 'registry_key_created', 'version')
        $state.agent_url, $state.mode, $state.instance_id, $state.version | Should -BeExactly @(($listener.Url + '/'), 'enroll', 'inst-alloy-1', '1.21.3')
        $state.registry_key_created | Should -BeTrue
        $state.flags | Should -BeExactly $flags

        (Get-Value $case.Machine $alloyKey '').data | Should -BeExactly $case.Binary
        Get-AlloyArguments $case | Should -BeExactly (Get-ExpectedArguments $case $flags)
        $calls = Get-InstallerCalls $case
        $calls.Count | Should -Be 1
        $calls[0].program | Should -BeExactly $case.Installer
        @($calls[0].arguments) | Should -BeExactly @('/S')
        # A GUI program: only a waited call waits for the install.
        $calls[0].waited | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $case.ProgramDir '1.21.3/LICENSE') | Should -BeTrue

        $machine = Use-FakeMachine $case.Machine
        $service = $machine.services['alloy']
        $service.status | Should -Be 'Running'
        $service.failureActions | Should -BeExactly 'reset= 86400 actions= restart/10000/restart/30000/restart/60000'
        $service.failureFlag | Should -Be 1
        $setup = Join-Path $case.ProgramDir 'setup.exe'
        $entry = $machine.registry[($uninstallRoot + 'Brindlewave-alloy').ToLowerInvariant()].values
        $entry['displayname'].data | Should -BeExactly 'Alloy (Brindlewave)'
        $entry['displayversion'].data | Should -BeExactly '1.21.3'
        $entry['uninstallstring'].data | Should -BeExactly "`"$setup`" --uninstall alloy"
        Get-Content -LiteralPath (Join-Path $case.Machine.FakeState 'setup-exe.log') | Should -BeExactly @("--write-uninstaller $setup")
        $machine.tasks.Count | Should -Be 0
        $script:installed = $case
    }

    It 'reinstalls the same version without download or installer, rewrites the arguments, keeps other values and restarts the service' {
        $case = $script:installed
        $stateBytes = [IO.File]::ReadAllBytes($case.StatePath)
        $before = Use-FakeMachine $case.Machine {
            param($m)
            Set-FakeRegistryValue $m $alloyKey '' 'String' 'C:\elsewhere\alloy.exe'
            Set-FakeRegistryValue $m $alloyKey 'Arguments' 'MultiString' @('run', 'C:\elsewhere.alloy')
            Set-FakeRegistryValue $m $alloyKey 'Environment' 'MultiString' @('HTTPS_PROXY=http://proxy:3128')
            $m.services['alloy'].processId
        }
        $posts = (Get-Requests POST '*').Count
        $archiveRequests = (Get-ArchiveRequests $listener).Count

        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -BeExactly @('Alloy setup for Windows amd64.', 'Keeping the existing machine identity.', $runningLine, 'Setup finished.')
        (Get-Requests POST '*').Count | Should -Be $posts
        (Get-ArchiveRequests $listener).Count | Should -Be $archiveRequests
        (Get-InstallerCalls $case).Count | Should -Be 1
        [IO.File]::ReadAllBytes($case.StatePath) | Should -Be $stateBytes
        (Get-Value $case.Machine $alloyKey '').data | Should -BeExactly $case.Binary
        Get-AlloyArguments $case | Should -BeExactly (Get-ExpectedArguments $case (Read-AlloyState $case).flags)
        (Get-Value $case.Machine $alloyKey 'Environment').data | Should -BeExactly @('HTTPS_PROXY=http://proxy:3128')
        $service = (Use-FakeMachine $case.Machine).services['alloy']
        $service.status | Should -Be 'Running'
        $service.processId | Should -Not -Be $before
    }
}

Describe 'Enrollment flag lists' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'writes exactly three arguments and an empty saved list when the response has <case>' -ForEach @(
        @{ case = 'an empty flag list'; body = @{ flags = @() } }
        @{ case = 'no flags member'; body = @{} }
    ) {
        $case = New-AlloyCase
        $agentToken = 'bwa_NoFlagsToken-1'
        Add-TestSecret $case.Machine $agentToken
        $answer = @{ token = $agentToken; instance_id = 'inst-empty'; bootstrap = $bootstrapText } + $body
        Add-ListenerAnswer $listener -Method POST -Path '/agent/v1/alloy/enroll' -Body (ConvertTo-Json $answer -Compress) -Times 1
        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 0
        Get-AlloyArguments $case | Should -BeExactly (Get-ExpectedArguments $case)
        [IO.File]::ReadAllText($case.StatePath) | Should -BeLike '*"flags":`[`]*'
    }
}

Describe 'Resuming an installation' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'keeps the arguments written before a failing installer, then resumes without enrolling again and runs the installer' {
        $case = New-EnrollingCase 'bwa_RetryToken-42' @('--disable-reporting')
        Set-AlloyInstaller $case -ExitCode 1603 -NoService
        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 1
        $result.Lines[-3..-1] | Should -BeExactly @('Installing Alloy 1.21.3...', 'Setup failed: The Alloy installer failed (exit 1603).', $retryLine)
        $state = Read-AlloyState $case
        $state.Contains('version') | Should -BeFalse
        $state.instance_id | Should -BeExactly 'inst-alloy-1'
        Get-AlloyArguments $case | Should -BeExactly (Get-ExpectedArguments $case @('--disable-reporting'))
        (Use-FakeMachine $case.Machine).services.Count | Should -Be 0

        Set-AlloyInstaller $case
        $retry = Invoke-Install $case
        $retry.ExitCode | Should -Be 0
        $retry.Lines | Should -BeExactly (@('Alloy setup for Windows amd64.', 'Keeping the existing machine identity.') + $installingLines + @($runningLine, 'Setup finished.'))
        (Get-Requests POST '/agent/v1/alloy/enroll').Count | Should -Be 1
        (Get-InstallerCalls $case).Count | Should -Be 2
        $state = Read-AlloyState $case
        $state.version | Should -BeExactly '1.21.3'
        $state.flags | Should -BeExactly @('--disable-reporting')
        Get-AlloyArguments $case | Should -BeExactly (Get-ExpectedArguments $case @('--disable-reporting'))
        (Use-FakeMachine $case.Machine).services['alloy'].status | Should -Be 'Running'
    }

    It 'runs the installer of the catalog version for a state <case>, keeping the saved identity' -ForEach @(
        @{ case = 'with an older version'; version = '1.20.0'; noService = $false; flags = @('--stability.level=generally-available') }
        @{ case = 'without a version'; version = $null; noService = $false; flags = @('--disable-reporting', '--feature.x') }
        @{ case = 'whose service is missing'; version = '1.21.3'; noService = $true; flags = @() }
    ) {
        $case = New-AlloyCase
        Set-AlloyInstalled $case (New-AlloyState $version $flags) -NoService:$noService
        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -BeExactly (@('Alloy setup for Windows amd64.', 'Keeping the existing machine identity.', 'Downloading alloy 1.21.3...') +
            $installingLines + @($runningLine, 'Setup finished.'))
        Get-Requests POST '*' | Should -BeNullOrEmpty
        (Get-InstallerCalls $case).Count | Should -Be 1
        $state = Read-AlloyState $case
        $state.version | Should -BeExactly '1.21.3'
        $state.instance_id | Should -BeExactly 'inst-saved'
        $state.flags -join ' ' | Should -BeExactly ($flags -join ' ')
        Get-AlloyArguments $case | Should -BeExactly (Get-ExpectedArguments $case $flags)
        (Use-FakeMachine $case.Machine).services['alloy'].status | Should -Be 'Running'
    }
}

Describe 'Failures after the installer' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'fails when the installer created no service, with the version saved' {
        $case = New-EnrollingCase 'bwa_NoServiceToken-1'
        Set-AlloyInstaller $case -NoService
        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 1
        $result.Lines[-3..-1] | Should -BeExactly @('Installing Alloy 1.21.3...', 'Setup failed: The Alloy installer did not create its service.', $retryLine)
        (Read-AlloyState $case).version | Should -BeExactly '1.21.3'
        $machine = Use-FakeMachine $case.Machine
        $machine.registry.Contains(($uninstallRoot + 'Brindlewave-alloy').ToLowerInvariant()) | Should -BeFalse
    }

    It 'fails with the time-out when the service does not reach Running, everything else installed' {
        $case = New-EnrollingCase 'bwa_PendingToken-1'
        Set-AlloyInstaller $case -StartBehaviour StartPending
        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 1
        $result.Lines[-3] | Should -BeExactly 'Installing Alloy 1.21.3...'
        $result.Lines[-2] | Should -BeLike 'Setup failed: *Time out has expired*'
        $result.Lines[-1] | Should -BeExactly $retryLine
        (Read-AlloyState $case).version | Should -BeExactly '1.21.3'
        $machine = Use-FakeMachine $case.Machine
        $machine.services['alloy'].status | Should -Be 'StartPending'
        $machine.services['alloy'].failureFlag | Should -Be 1
        $machine.registry.Contains(($uninstallRoot + 'Brindlewave-alloy').ToLowerInvariant()) | Should -BeTrue
    }
}
