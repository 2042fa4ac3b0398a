# Protected storage: folder protection end to end, private files and the installation state.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
    $retryLine = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    $protectedEntries = @('(A;OICI;FA;;;SY)', '(A;OICI;FA;;;BA)')
    function New-Machine { New-TestMachine (Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))) }
    # "refresh" is no action: the run protects the folders, then fails after the opening line.
    $protectOnly = [ordered]@{ action = 'refresh'; agent = 'telegraf' }
}

Describe 'Protected folders' {
    It 'narrows a widened folder of Administrators again to SYSTEM and Administrators' {
        $machine = New-Machine
        $shared = Join-Path $machine.ProgramData 'Brindlewave'
        New-Item -ItemType Directory -Path $shared | Out-Null
        Use-FakeMachine $machine {
            param($m)
            $m.acls[(Get-FakeAclKey $shared)] = @{ sddl = 'D:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)'; owner = 'S-1-5-32-544' }
        } | Out-Null
        $result = Invoke-SetupScript $machine $protectOnly
        $result.Lines[0] | Should -BeExactly 'Telegraf setup for Windows amd64.'
        $acls = (Use-FakeMachine $machine).acls
        foreach ($folder in @($shared, (Join-Path $shared 'telegraf'))) {
            $acl = $acls[(Get-FakeAclKey $folder)]
            $acl.sddl | Should -BeLike 'D:PAI(*'
            Get-FakeAclEntries $acl.sddl | Should -BeExactly $protectedEntries
            $acl.owner | Should -BeExactly 'S-1-5-32-544'
        }
        $acls.Contains((Get-FakeAclKey (Join-Path $machine.ProgramFiles 'Brindlewave/telegraf'))) | Should -BeFalse
    }

    It 'refuses a symbolic link at <case> before creating or protecting anything below it' -ForEach @(
        @{ case = 'the ProgramData folder'; link = '' }
        @{ case = 'the shared folder'; link = 'Brindlewave' }
        @{ case = 'the data directory'; link = 'Brindlewave/telegraf' }
    ) {
        $machine = New-Machine
        $target = Join-Path $machine.Root 'elsewhere'
        New-Item -ItemType Directory -Path $target | Out-Null
        $linkPath = if ($link) { Join-Path $machine.ProgramData $link } else { $machine.ProgramData }
        if (-not $link) { Remove-Item -LiteralPath $machine.ProgramData }
        New-Item -ItemType Directory -Force -Path (Split-Path -Parent $linkPath) | Out-Null
        New-Item -ItemType SymbolicLink -Path $linkPath -Target $target | Out-Null

        $result = Invoke-SetupScript $machine $protectOnly
        $result.ExitCode | Should -Be 1
        $result.Lines | Should -BeExactly @('Setup failed: Setup paths must not contain junctions or symbolic links.', $retryLine)
        @(Get-ChildItem -LiteralPath $target -Force) | Should -BeNullOrEmpty
        $acls = (Use-FakeMachine $machine).acls
        $acls.Keys | Where-Object { $_ -like "$linkPath*" } | Should -BeNullOrEmpty
        Test-Path -LiteralPath (Join-Path $machine.ProgramFiles 'Brindlewave') | Should -BeFalse
    }
}

Describe 'Private files and installation state' {
    BeforeAll {
        . ([scriptblock]::Create((Get-ScriptFunctionText Move-IntoPlace, Get-TemporaryPath, Write-Private, Read-State, Save-State,
                    ConvertFrom-JsonText, ConvertFrom-JsonNode, Write-JsonFile, Write-JsonValue, Write-JsonMember)))
        # Owners and access rules need the fake Windows: the end-to-end suites show them.
        function Assert-TrustedOwner([string]$Path) { }
        function Protect-File([string]$Path) { }
    }
    BeforeEach {
        $folder = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        New-Item -ItemType Directory -Path $folder | Out-Null
        $statePath = Join-Path $folder 'installation.json'
        $Script:Secrets = [Collections.Generic.List[string]]::new()
    }

    It 'replaces a file in one step and leaves no temporary file behind' {
        $path = Join-Path $folder 'bootstrap.toml'
        Write-Private $path 'first'
        # Deleting the target before moving the new file in would lose it in a crash.
        Mock Move-Item { throw 'Move-Item must not be used over an existing file.' }
        Write-Private $path "second`n"
        [IO.File]::ReadAllText($path) | Should -BeExactly "second`n"
        @(Get-ChildItem -LiteralPath $folder -Force | ForEach-Object Name) | Should -BeExactly @('bootstrap.toml')
    }

    It 'writes a state as one compact UTF-8 line without byte-order mark and reads non-ASCII text back exactly' {
        Save-State $statePath @{ agent_url = 'https://flöte.example/zürich/'; instance_id = 'ß-✓-ı'; mode = 'enroll'; flags = @() }
        $bytes = [IO.File]::ReadAllBytes($statePath)
        $bytes[0] | Should -Be ([byte][char]'{')
        [Text.Encoding]::UTF8.GetString($bytes) | Should -Not -Match "[`r`n ]"
        $state = Read-State $statePath
        $state.agent_url | Should -BeExactly 'https://flöte.example/zürich/'
        $state.instance_id | Should -BeExactly 'ß-✓-ı'
        @($state.flags).Count | Should -Be 0
        $Script:Secrets | Should -BeNullOrEmpty
    }

    It 'registers a saved token for redaction, and finds no state where there is no file' {
        Read-State $statePath | Should -BeNullOrEmpty
        Save-State $statePath @{ token = 'bwt_StateToken-1'; mode = 'enroll' }
        (Read-State $statePath).token | Should -BeExactly 'bwt_StateToken-1'
        $Script:Secrets | Should -BeExactly @('bwt_StateToken-1')
    }

    # Windows PowerShell's ConvertFrom-Json quotes the whole input in its message, token and all.
    It 'leaves a damaged state file as it is and fails on it with a message that quotes none of it: <case>' -ForEach @(
        @{ case = 'cut short'; text = '{"token":"bwt_DamagedStateToken-77","mode":' }
        @{ case = 'not an object'; text = '["bwt_DamagedStateToken-77"]' }
        @{ case = 'stray text after the object'; text = '{"token":"bwt_DamagedStateToken-77"} trailing' }
    ) {
        Set-Content -LiteralPath $statePath -Value $text -NoNewline
        { Read-State $statePath } | Should -Throw -ExpectedMessage "The installation state $statePath is damaged: it is not a JSON object."
        [IO.File]::ReadAllText($statePath) | Should -BeExactly $text
    }
}
