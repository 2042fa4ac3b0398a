# Folders and files under ProgramData that someone else made before setup ran: every user can create
# them there. Owners and access rules are seeded as Windows reports them (SIDs, SDDL).

BeforeAll {
    . (Join-Path $PSScriptRoot 'CollectorCases.ps1')
    $userSid = 'S-1-5-21-3623811015-3361044348-30300820-1013'
    $openFolderSddl = 'D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLCRPCR;;;BU)'
    $protectedFileSddl = 'D:PAI(A;;FA;;;SY)(A;;FA;;;BA)'

    function Set-Owner($Machine, [string]$Path, [string]$Owner, [string]$Sddl = $openFolderSddl) {
        Use-FakeMachine $Machine { param($m) $m.acls[(Get-FakeAclKey $Path)] = [ordered]@{ sddl = $Sddl; owner = $Owner } } | Out-Null
    }

    function Get-Refusal([string]$What, [string]$Path) {
        $removal = if ($What -eq 'folder') { 'rmdir /s /q "' + $Path + '"' } else { 'del /f /q "' + $Path + '"' }
        'Setup failed: The ' + $What + ' "' + $Path + '" is owned by ' + $userSid + ', not by SYSTEM or Administrators, so setup does not use it. Check it, delete it from an administrator command prompt (' + $removal + ') and run setup again.'
    }

    # A state that points the agent at another server, planted where the first install looks for one.
    function Add-PlantedState($Case) {
        New-Item -ItemType Directory -Force -Path $Case.DataDir | Out-Null
        $planted = @{ token = 'bwt_planted'; instance_id = 'inst-planted'; config_url = 'http://attacker.invalid/telegraf.conf'
            agent_url = $listener.Url + '/'; mode = 'enroll'; user_agent = 'Telegraf/1.40.2' }
        [IO.File]::WriteAllText($Case.StatePath, (ConvertTo-Json $planted -Compress))
    }
}

Describe 'A planted installation is never adopted' {
    BeforeAll { $listener = Start-ListenerStandIn }
    AfterAll { Stop-ListenerStandIn $listener }

    It 'refuses <case>, naming it, and changes nothing' -ForEach @(
        @{ case = 'a shared folder a user made'; owned = 'Brindlewave'; what = 'folder' }
        @{ case = 'a data folder a user made'; owned = 'Brindlewave/telegraf'; what = 'folder' }
        @{ case = 'a state file a user put in an open data folder'; owned = 'Brindlewave/telegraf/installation.json'; what = 'file' }
    ) {
        $case = New-Case 'telegraf'
        Add-PlantedState $case
        $path = Join-Path $case.Machine.ProgramData $owned
        Set-Owner $case.Machine $path $userSid
        $before = (Use-FakeMachine $case.Machine).acls[(Get-FakeAclKey $path)] | ConvertTo-Json -Compress

        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Contain (Get-Refusal $what $path)
        $result.Lines | Should -Not -Contain 'Keeping the existing machine identity.'
        @(Get-ListenerRequests $listener | Where-Object Path -like '/agent/*') | Should -BeNullOrEmpty
        $machine = Use-FakeMachine $case.Machine
        $machine.services.Count | Should -Be 0
        $machine.acls[(Get-FakeAclKey $path)] | ConvertTo-Json -Compress | Should -BeExactly $before
    }

    It 'closes open folders of an earlier install owned by Administrators and keeps using them' {
        $case = New-Case 'vector'
        $agentToken = 'bwt_OpenFolderVectorToken-4Kp'
        Add-TestSecret $case.Machine $agentToken
        $shared = Split-Path -Parent $case.DataDir
        Set-Installed $case (New-SavedState $case $agentToken) ('"' + $case.Exe + '" --config "x"')
        $bootstrap = Join-Path $case.DataDir 'bootstrap.toml'
        [IO.File]::WriteAllText($bootstrap, 'old')
        # Owned by Administrators, readable by every user: as a replaced file's rules survive, so would these.
        Set-Owner $case.Machine $bootstrap 'S-1-5-32-544' 'D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)'
        foreach ($folder in @($shared, $case.DataDir)) { Set-Owner $case.Machine $folder 'S-1-5-32-544' }
        Add-ListenerAnswer $listener -Method GET -Path '/agent/v1/vector/config' -Status 404 -Body '' -Times 1

        $result = Invoke-Install $case
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Contain 'Keeping the existing machine identity.'
        $acls = (Use-FakeMachine $case.Machine).acls
        foreach ($folder in @($shared, $case.DataDir)) { $acls[(Get-FakeAclKey $folder)].sddl | Should -BeExactly 'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)' }
        [IO.File]::ReadAllText($bootstrap) | Should -Not -BeExactly 'old'
        $acls[(Get-FakeAclKey $bootstrap)].sddl | Should -BeExactly $protectedFileSddl
        $acls[(Get-FakeAclKey $bootstrap)].owner | Should -BeExactly 'S-1-5-32-544'
    }
}
