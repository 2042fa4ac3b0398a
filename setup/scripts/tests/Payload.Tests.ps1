# Payload download and staging: the archive cache, digest checks, the executable rules and the
# version folder, through the real frame with an install that only stages the payload.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot 'ListenerStandIn.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot 'TestArchives.psm1') -Force
    $retryLine = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    $enrollmentToken = 'bwe_PayloadTestEnrollment0123'

    $stageOnly = Join-Path $TestDrive 'stage-only.ps1'
    Set-Content -LiteralPath $stageOnly -Encoding utf8NoBOM -Value @'
function Install-Collector($Run, $Profile) { Write-Log ('Staged ' + (Get-Payload $Run)) }
function Install-Delegated($Run, $Profile) { Write-Log ('Staged ' + (Get-Payload $Run)) }
function Install-Alloy($Run, $Profile) { Write-Log ('Staged ' + (Get-Payload $Run)) }
'@

    $telegrafFiles = [ordered]@{
        'telegraf-1.40.2/telegraf.exe' = 'telegraf build 1'
        'telegraf-1.40.2/telegraf.conf' = '[agent] example'
        'telegraf-1.40.2/LICENSE.txt' = 'MIT licence'
        'telegraf-1.40.2/docs/legal/NOTICE.md' = 'third-party notices'
    }

    function New-Machine { New-TestMachine (Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))) }

    # $Architecture is what setup.exe substitutes for the machine; $Constants shorten time limits.
    function Invoke-Staging($Machine, [string]$Kind, $Member, [string]$Architecture = 'amd64', [hashtable]$Constants = @{}) {
        $template = (Get-SetupTemplate).Replace('__ARCH__', $Architecture)
        $script = Get-RenderedSetupScript -Template $template -Catalog (New-TestCatalog ([ordered]@{ $Kind = $Member }))
        foreach ($name in $Constants.Keys) { $script = Set-ScriptConstant $script $name $Constants[$name] }
        Invoke-SetupScript $Machine (New-InstallRequest $Kind 'https://fleet.example' $enrollmentToken) -StandIns $stageOnly -Script $script
    }

    function Get-CachePath($Machine, [string]$Name) { Join-Path $Machine.ProgramData "Brindlewave/telegraf/$Name" }
    function Get-VersionDir($Machine, [string]$Kind, [string]$Version) { Join-Path $Machine.ProgramFiles "Brindlewave/$Kind/$Version" }

    function Get-DataEntries($Machine, [string]$Kind) {
        @(Get-ChildItem -LiteralPath (Join-Path $Machine.ProgramData "Brindlewave/$Kind") -Force | ForEach-Object Name | Sort-Object)
    }
}

Describe 'The archive cache' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'downloads a missing archive, keeps it verified, and stages only the executable and its licence texts' {
        $machine = New-Machine
        $bytes = New-TestZip $telegrafFiles
        $result = Invoke-Staging $machine 'telegraf' (Publish-TestArchive $listener 'telegraf' '1.40.2' $bytes)
        $versionDir = Get-VersionDir $machine 'telegraf' '1.40.2'
        $result.Lines | Should -BeExactly @('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...', 'Verified the archive checksum.',
            ('Staged ' + (Join-Path $versionDir 'telegraf.exe')), 'Setup finished.')
        [IO.File]::ReadAllBytes((Get-CachePath $machine 'telegraf-1.40.2-amd64.zip')) | Should -Be $bytes
        Get-DataEntries $machine 'telegraf' | Should -BeExactly @('telegraf-1.40.2-amd64.zip')
        @(Get-ChildItem -LiteralPath $versionDir | ForEach-Object Name | Sort-Object) | Should -BeExactly @('LICENSE.txt', 'NOTICE.md', 'telegraf.exe')
        Get-Content -Raw -LiteralPath (Join-Path $versionDir 'telegraf.exe') | Should -BeExactly 'telegraf build 1'
    }

    It 'uses a cached archive that verifies without any request' {
        $machine = New-Machine
        $bytes = New-TestZip $telegrafFiles
        $member = Publish-TestArchive $listener 'telegraf' '1.40.2' $bytes
        New-Item -ItemType Directory -Force -Path (Split-Path -Parent (Get-CachePath $machine 'x')) | Out-Null
        [IO.File]::WriteAllBytes((Get-CachePath $machine 'telegraf-1.40.2-amd64.zip'), $bytes)
        $result = Invoke-Staging $machine 'telegraf' $member
        $result.ExitCode | Should -Be 0
        $result.Lines[1] | Should -BeExactly 'Verified the archive checksum.'
        $result.Lines | Should -Not -Contain 'Downloading telegraf 1.40.2...'
        Get-ArchiveRequests $listener | Should -BeNullOrEmpty
    }

    It 'downloads again over a cached archive with one byte changed' {
        $machine = New-Machine
        $bytes = New-TestZip $telegrafFiles
        $changed = [byte[]]$bytes.Clone()
        $changed[40] = $changed[40] -bxor 1
        New-Item -ItemType Directory -Force -Path (Split-Path -Parent (Get-CachePath $machine 'x')) | Out-Null
        [IO.File]::WriteAllBytes((Get-CachePath $machine 'telegraf-1.40.2-amd64.zip'), $changed)
        $result = Invoke-Staging $machine 'telegraf' (Publish-TestArchive $listener 'telegraf' '1.40.2' $bytes)
        $result.ExitCode | Should -Be 0
        $result.Lines[1..2] | Should -BeExactly @('Downloading telegraf 1.40.2...', 'Verified the archive checksum.')
        [IO.File]::ReadAllBytes((Get-CachePath $machine 'telegraf-1.40.2-amd64.zip')) | Should -Be $bytes
        @(Get-ArchiveRequests $listener).Count | Should -Be 1
    }

    It 'refuses a download that is <case>, leaving the cache as it was and no partial file' -ForEach @(
        @{ case = 'another file'; status = 200; message = 'The downloaded archive failed checksum verification.' }
        @{ case = 'not found'; status = 404; message = '*404*' }
        @{ case = 'slower than its time limit'; status = 'slow'; message = 'The operation has timed out.' }
    ) {
        $machine = New-Machine
        $stale = [byte[]](1..64)
        New-Item -ItemType Directory -Force -Path (Split-Path -Parent (Get-CachePath $machine 'x')) | Out-Null
        [IO.File]::WriteAllBytes((Get-CachePath $machine 'telegraf-1.40.2-amd64.zip'), $stale)
        $expected = New-TestZip $telegrafFiles
        if ($status -eq 200) {
            $member = Publish-TestArchive $listener 'telegraf' '1.40.2' (New-TestZip ([ordered]@{ 'telegraf.exe' = 'something else' })) -Expected $expected
        }
        else {
            $path = '/archives/missing.zip'
            if ($status -eq 'slow') {
                $path = '/archives/slow.zip'
                Add-ListenerAnswer $listener -Path $path -Status 200 -BodyBytes $expected -ContentType 'application/zip' -DelayMilliseconds 120000
            }
            $member = [ordered]@{ version = '1.40.2'; amd64 = [ordered]@{ url = $listener.Url + $path; algorithm = 'SHA256'; hash = (Get-TestDigest $expected) } }
        }
        $result = Invoke-Staging $machine 'telegraf' $member -Constants @{ downloadTimeoutSeconds = '2' }
        $result.ExitCode | Should -Be 1
        $result.Lines[1] | Should -BeExactly 'Downloading telegraf 1.40.2...'
        $result.Lines[2] | Should -BeLike ('Setup failed: ' + $message)
        $result.Lines[3] | Should -BeExactly $retryLine
        [IO.File]::ReadAllBytes((Get-CachePath $machine 'telegraf-1.40.2-amd64.zip')) | Should -Be $stale
        Get-DataEntries $machine 'telegraf' | Should -BeExactly @('telegraf-1.40.2-amd64.zip')
        Test-Path -LiteralPath (Get-VersionDir $machine 'telegraf' '1.40.2') | Should -BeFalse
    }
}

Describe 'The time limit of a download' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    # The archive trickles in while the machine's clock moves on; the headers come at once.
    It 'bounds the whole download, body included, by 600 seconds: <seconds> s <outcome>' -ForEach @(
        @{ seconds = 590; outcome = 'verifies'; exitCode = 0 }
        @{ seconds = 610; outcome = 'fails, leaving no partial file'; exitCode = 1 }
    ) {
        $machine = New-Machine
        $bytes = New-TestZip $telegrafFiles
        $path = '/archives/trickle.zip'
        Add-ListenerAnswer $listener -Path $path -Status 200 -BodyBytes $bytes -ContentType 'application/zip' -TrickleSeconds $seconds -Clock $machine.Clock
        $member = [ordered]@{ version = '1.40.2'; amd64 = [ordered]@{ url = $listener.Url + $path; algorithm = 'SHA256'; hash = (Get-TestDigest $bytes) } }
        $result = Invoke-Staging $machine 'telegraf' $member
        $result.ExitCode | Should -Be $exitCode
        $result.Lines[1] | Should -BeExactly 'Downloading telegraf 1.40.2...'
        if ($exitCode -eq 0) {
            $result.Lines[2] | Should -BeExactly 'Verified the archive checksum.'
            Get-DataEntries $machine 'telegraf' | Should -BeExactly @('telegraf-1.40.2-amd64.zip')
        }
        else {
            $result.Lines[2..3] | Should -BeExactly @('Setup failed: The operation has timed out.', $retryLine)
            Get-DataEntries $machine 'telegraf' | Should -BeNullOrEmpty
        }
    }
}

Describe 'The architecture of an Arm64 machine' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'stages <kind> from its <architecture> archive' -ForEach @(
        @{ kind = 'telegraf'; version = '1.40.2'; architecture = 'arm64'; exe = 'telegraf.exe'; lines = @() }
        @{ kind = 'vector'; version = '0.60.0'; architecture = 'amd64'; exe = 'vector.exe'
            lines = @('Vector uses its upstream x64 build through Windows 11 emulation.') }
        @{ kind = 'alloy'; version = '1.21.3'; architecture = 'amd64'; exe = 'alloy-installer-windows-amd64.exe'
            lines = @('Alloy uses its upstream x64 build through Windows 11 emulation.') }
    ) {
        $machine = New-Machine
        $published = Publish-TestArchive $listener $kind $version (New-TestZip ([ordered]@{ "dist/$exe" = "$kind for $architecture" }))
        # The catalog holds only the entry the machine must use, so taking any other one fails the run.
        $member = [ordered]@{ version = $version; $architecture = $published.amd64 }
        $result = Invoke-Staging $machine $kind $member -Architecture 'arm64'
        $label = (Get-Culture).TextInfo.ToTitleCase($kind)
        $result.Lines | Should -BeExactly (@("$label setup for Windows arm64.") + $lines + @("Downloading $kind $version...", 'Verified the archive checksum.',
            ('Staged ' + (Join-Path (Get-VersionDir $machine $kind $version) $exe)), 'Setup finished.'))
        Get-DataEntries $machine $kind | Should -BeExactly @("$kind-$version-$architecture.zip")
    }
}

Describe 'Finding the executable' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'refuses an archive with two telegraf.exe' {
        $machine = New-Machine
        $bytes = New-TestZip ([ordered]@{ 'a/telegraf.exe' = 'one'; 'b/c/TELEGRAF.EXE' = 'two' })
        $result = Invoke-Staging $machine 'telegraf' (Publish-TestArchive $listener 'telegraf' '1.40.2' $bytes)
        $result.ExitCode | Should -Be 1
        $result.Lines[-2] | Should -BeExactly 'Setup failed: The upstream archive does not contain exactly one agent executable.'
        Test-Path -LiteralPath (Join-Path (Get-VersionDir $machine 'telegraf' '1.40.2') 'telegraf.exe') | Should -BeFalse
    }

    It 'takes the Elastic Agent launcher at the distribution root with its whole folder' {
        $machine = New-Machine
        $root = 'elastic-agent-9.5.5-windows-x86_64'
        $bytes = New-TestZip ([ordered]@{
                "$root/elastic-agent.exe" = 'launcher'
                "$root/elastic-agent.yml" = 'outputs: {}'
                "$root/LICENSE.txt" = 'Elastic licence'
                "$root/data/elastic-agent-abc123/elastic-agent.exe" = 'versioned agent'
                "$root/data/elastic-agent-abc123/components/filebeat.yml" = 'component'
            })
        $result = Invoke-Staging $machine 'elastic-agent' (Publish-TestArchive $listener 'elastic-agent' '9.5.5' $bytes -Algorithm SHA512)
        $versionDir = Get-VersionDir $machine 'elastic-agent' '9.5.5'
        $result.ExitCode | Should -Be 0
        $result.Lines[-2] | Should -BeExactly ('Staged ' + (Join-Path $versionDir 'elastic-agent.exe'))
        $staged = @(Get-ChildItem -LiteralPath $versionDir -Recurse -File | ForEach-Object { [IO.Path]::GetRelativePath($versionDir, $_.FullName).Replace('\', '/') } | Sort-Object)
        $staged | Should -BeExactly @('data/elastic-agent-abc123/components/filebeat.yml', 'data/elastic-agent-abc123/elastic-agent.exe',
            'elastic-agent.exe', 'elastic-agent.yml', 'LICENSE.txt')
        Get-Content -Raw -LiteralPath (Join-Path $versionDir 'elastic-agent.exe') | Should -BeExactly 'launcher'
        Get-DataEntries $machine 'elastic-agent' | Should -BeExactly @('elastic-agent-9.5.5-amd64.zip')
    }
}

Describe 'Replacing the installed executable' {
    BeforeEach { $listener = Start-ListenerStandIn }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'with <case> binary in place: service <outcome>' -ForEach @(
        @{ case = 'the same'; installed = 'telegraf build 1'; stopFails = $false; exitCode = 0; status = 'Running'; binary = 'telegraf build 1'; outcome = 'keeps running' }
        @{ case = 'an older'; installed = 'telegraf build 0'; stopFails = $false; exitCode = 0; status = 'Stopped'; binary = 'telegraf build 1'; outcome = 'stopped before the copy' }
        @{ case = 'an older'; installed = 'telegraf build 0'; stopFails = $true; exitCode = 1; status = 'Running'; binary = 'telegraf build 0'; outcome = 'that cannot stop fails the run' }
    ) {
        $machine = New-Machine
        $versionDir = Get-VersionDir $machine 'telegraf' '1.40.2'
        New-Item -ItemType Directory -Force -Path $versionDir | Out-Null
        Set-Content -LiteralPath (Join-Path $versionDir 'telegraf.exe') -Value $installed -NoNewline
        $processId = Use-FakeMachine $machine {
            param($m)
            Add-FakeService $m 'brindlewave-telegraf' ('"' + (Join-Path $versionDir 'telegraf.exe') + '" --service-name brindlewave-telegraf')
            $record = $m.services['brindlewave-telegraf']
            $record.status = 'Running'
            $record.stopFails = $stopFails
            $record.processId = Add-FakeProcess $m 'telegraf'
            $record.processId
        }
        $result = Invoke-Staging $machine 'telegraf' (Publish-TestArchive $listener 'telegraf' '1.40.2' (New-TestZip $telegrafFiles))
        $result.ExitCode | Should -Be $exitCode
        if ($stopFails) { $result.Lines[-2] | Should -BeExactly "Setup failed: Failed to stop service 'brindlewave-telegraf': Access is denied." }
        $service = (Use-FakeMachine $machine).services['brindlewave-telegraf']
        $service.status | Should -Be $status
        if ($status -eq 'Running') { $service.processId | Should -Be $processId }
        Get-Content -Raw -LiteralPath (Join-Path $versionDir 'telegraf.exe') | Should -BeExactly $binary
    }
}
