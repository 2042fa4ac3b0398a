# The fake Windows keeps machine state as the real commands would leave it.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'FakeWindows.psm1') -DisableNameChecking -Force
    # Each test gets an empty machine.
    function Reset-Machine {
        $env:BW_FAKE_WINDOWS = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        New-Item -ItemType Directory -Path $env:BW_FAKE_WINDOWS | Out-Null
    }
}

AfterAll { $env:BW_FAKE_WINDOWS = $null }

Describe 'Fake registry' {
    BeforeEach { Reset-Machine }
    It 'keeps typed values, replaces a key created again with -Force and removes a key with its subkeys' {
        $key = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlewave-vector'
        New-FakeItem -Path $key -Force | Out-Null
        Set-FakeItemProperty -Path $key -Name DisplayName -Value 'Vector (Brindlewave)'
        Set-FakeItemProperty -Path $key -Name NoModify -Value 1 -Type DWord
        New-FakeItemProperty -Path $key -Name Arguments -Value @('run', 'x') -PropertyType MultiString -Force | Out-Null
        $item = Get-FakeItemProperty -Path $key
        $item.DisplayName | Should -BeExactly 'Vector (Brindlewave)'
        $item.NoModify | Should -Be 1
        $item.Arguments | Should -BeExactly @('run', 'x')
        (Get-FakeMachine).registry[$key.ToLowerInvariant()].values['nomodify'].type | Should -Be 'DWord'

        New-FakeItem -Path $key -Force | Out-Null
        @((Get-FakeItemProperty -Path $key).PSObject.Properties.Name | Where-Object { $_ -notlike 'PS*' }) | Should -BeNullOrEmpty
        New-FakeItem -Path ($key + '\sub') -Force | Out-Null
        Remove-FakeItem -Path $key -Recurse -Force
        Test-FakePath -Path ($key + '\sub') | Should -BeFalse
        Test-FakePath -Path $key | Should -BeFalse
    }

    It 'resolves a registry -LiteralPath of Get-Acl and Set-Acl only when provider-qualified, from a file-system folder' {
        $key = 'HKLM:\SYSTEM\CurrentControlSet\Services\vector'
        New-FakeItem -Path $key -Force | Out-Null
        $security = New-FakeObject Security.AccessControl.RegistrySecurity
        $security.SetSecurityDescriptorSddlForm('D:PAI(A;CI;KA;;;SY)')
        Push-Location $TestDrive
        try {
            { Set-FakeAcl -LiteralPath $key -AclObject $security } | Should -Throw 'The registry key at the specified path does not exist.'
            { Get-FakeAcl -LiteralPath $key } | Should -Throw 'The registry key at the specified path does not exist.'
            Set-FakeAcl -LiteralPath 'Registry::HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\vector' -AclObject $security
            (Get-FakeAcl -LiteralPath 'Registry::HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\vector').Sddl | Should -BeExactly 'D:PAI(A;CI;KA;;;SY)'
        }
        finally { Pop-Location }
    }

    It 'passes file-system paths to the real commands' {
        $folder = Join-Path $TestDrive 'plain'
        New-FakeItem -ItemType Directory -Path $folder -Force | Out-Null
        Test-FakePath -LiteralPath $folder -PathType Container | Should -BeTrue
        Remove-FakeItem -LiteralPath $folder -Recurse -Force
        Test-Path -LiteralPath $folder | Should -BeFalse
    }
}

Describe 'Fake services' {
    BeforeEach { Reset-Machine }
    It 'creates a service with its key, and sc.exe and the status commands change it' {
        New-FakeService -Name 'vector' -BinaryPathName '"C:\v\vector.exe" --config "C:\d\bootstrap.toml"' -DisplayName 'Vector (Brindlewave)' -StartupType Automatic | Out-Null
        (Get-FakeItemProperty -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\vector').ImagePath | Should -BeExactly '"C:\v\vector.exe" --config "C:\d\bootstrap.toml"'
        Invoke-FakeSc failure vector reset= 86400 actions= restart/10000/restart/30000/restart/60000
        $global:LASTEXITCODE | Should -Be 0
        Start-FakeService -Name vector
        (Get-FakeService -Name vector).Status | Should -Be 'Running'
        (Get-FakeCimInstance -ClassName Win32_Service -Filter "Name='vector'").State | Should -Be 'Running'
        Stop-FakeService -Name vector -Force
        (Get-FakeService -Name vector).Status | Should -Be 'Stopped'
        (Get-FakeMachine).services['vector'].failureActions | Should -BeExactly 'reset= 86400 actions= restart/10000/restart/30000/restart/60000'
        Invoke-FakeSc delete vector
        Get-FakeService -Name vector -ErrorAction SilentlyContinue | Should -BeNullOrEmpty
        Test-FakePath -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\vector' | Should -BeFalse
    }

    It 'leaves a pending start pending, refuses to stop it, fails the wait, and stops the service when its process is killed' {
        Update-FakeMachine { param($m) Add-FakeService $m 'vector' 'x'; $m.services['vector'].startBehaviour = 'StartPending' } | Out-Null
        # Windows PowerShell's Start-Service would wait for ever here; the controller's Start() returns.
        { Start-FakeService -Name vector } | Should -Throw '*stays start pending*'
        # The service manager refuses a stop request to a start still pending (1061).
        { Stop-FakeService -Name vector -Force } | Should -Throw "Service 'vector (vector)' cannot be stopped due to the following error: Cannot stop vector service on computer '.'."
        $controller = Get-FakeService -Name vector
        $controller.Status | Should -Be 'StartPending'
        { $controller.Stop() } | Should -Throw '*Cannot stop vector service*'
        { $controller.Start() } | Should -Throw '*Cannot start service vector*'
        { $controller.WaitForStatus('Running', '00:00:30') } | Should -Throw '*Time out has expired*'
        { $controller.WaitForStatus('Running') } | Should -Throw '*without end*'
        $service = Get-FakeCimInstance -ClassName Win32_Service -Filter "Name='vector'"
        $service.State | Should -Be 'Start Pending'
        Stop-FakeProcess -Id $service.ProcessId -Force
        (Get-FakeMachine).services['vector'].killed | Should -BeTrue
        (Get-FakeService -Name vector).Status | Should -Be 'Stopped'
    }

    It 'ends a stop and a lingering process within waits at least as long, warns in Stop-Service, and holds the program file' {
        $image = Join-Path $TestDrive 'vector.exe'
        Set-Content -LiteralPath $image -Value 'x'
        Update-FakeMachine {
            param($m)
            Add-FakeService $m 'vector' 'x' -Status 'Running'
            $m.services['vector'].stopSeconds = 10
            $m.services['vector'].processLingerSeconds = 5
            $m.services['vector'].processId = Add-FakeProcess $m 'vector' -Image $image
        } | Out-Null
        $id = (Get-FakeMachine).services['vector'].processId
        $controller = Get-FakeService -Name vector
        $controller.Stop()
        $controller.Status | Should -Be 'StopPending'
        { $controller.WaitForStatus('Stopped', (New-TimeSpan -Seconds 9)) } | Should -Throw '*Time out has expired*'
        $controller.WaitForStatus('Stopped', (New-TimeSpan -Seconds 10))
        { Remove-FakeItem -LiteralPath $image -Force } | Should -Throw '*being used by another process.'
        $process = Get-FakeProcess -Id $id
        $process.WaitForExit(4000) | Should -BeFalse
        $process.WaitForExit(5000) | Should -BeTrue
        Remove-FakeItem -LiteralPath $image -Force

        Update-FakeMachine { param($m) $m.services['vector'].status = 'Running' } | Out-Null
        Stop-FakeService -Name vector -WarningVariable warnings -WarningAction SilentlyContinue
        $warnings | Should -Be "Waiting for service 'vector (vector)' to stop..."
    }

    It 'prints sc.exe''s lines, and a delete of a service held open elsewhere only marks it, after which sc.exe fails with 1072' {
        Update-FakeMachine { param($m) Add-FakeService $m 'vector' 'x'; $m.services['vector'].openHandles = $true } | Out-Null
        Invoke-FakeSc failureflag vector 1 | Should -BeExactly '[SC] ChangeServiceConfig2 SUCCESS'
        Invoke-FakeSc delete vector | Should -BeExactly '[SC] DeleteService SUCCESS'
        $global:LASTEXITCODE | Should -Be 0
        (Get-FakeMachine).services['vector'].markedForDeletion | Should -BeTrue
        Invoke-FakeSc delete vector | Should -BeExactly @('[SC] DeleteService FAILED 1072:', '', 'The specified service has been marked for deletion.', '')
        $global:LASTEXITCODE | Should -Be 1072
        Invoke-FakeSc delete missing | Should -BeExactly @('[SC] OpenService FAILED 1060:', '', 'The specified service does not exist as an installed service.', '')
    }
}

Describe 'Fake tasks, event log and programs' {
    BeforeEach { Reset-Machine }
    It 'registers a task with its settings and removes it; a missing task is an error' {
        $action = New-FakeScheduledTaskAction -Execute 'C:\p\setup.exe' -Argument '--watch vector --quiet'
        $trigger = New-FakeScheduledTaskTrigger -Once -At ([datetime]'2026-01-01T10:01:00') -RepetitionInterval (New-TimeSpan -Minutes 1)
        $principal = New-FakeScheduledTaskPrincipal -UserId SYSTEM -LogonType ServiceAccount -RunLevel Highest
        $settings = New-FakeScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit (New-TimeSpan -Minutes 5) -MultipleInstances IgnoreNew
        Register-FakeScheduledTask -TaskName 'Brindlewave-vector-watchdog' -Action $action -Trigger $trigger -Principal $principal -Settings $settings -Force | Out-Null
        $task = (Get-FakeMachine).tasks['brindlewave-vector-watchdog']
        $task.action.Arguments | Should -BeExactly '--watch vector --quiet'
        $task.trigger.RepetitionInterval | Should -Be '00:01:00'
        $task.settings.ExecutionTimeLimit | Should -Be '00:05:00'
        Unregister-FakeScheduledTask -TaskName 'Brindlewave-vector-watchdog' -Confirm:$false
        { Unregister-FakeScheduledTask -TaskName 'Brindlewave-vector-watchdog' -Confirm:$false -ErrorAction Stop } | Should -Throw
    }

    It 'runs a program double with its effect, lines and exit code, and records the call' {
        Update-FakeMachine {
            param($m)
            $m.programs['alloy-installer-windows-amd64.exe'] = @{ exitCode = 0; effect = 'param($m, $arguments) Add-FakeService $m ''Alloy'' ''"C:\a\alloy-windows-amd64.exe"''' }
        } | Out-Null
        (Start-FakeProcess -FilePath 'C:\v\alloy-installer-windows-amd64.exe' -ArgumentList '/S' -Wait -PassThru).ExitCode | Should -Be 0
        (Get-FakeService -Name Alloy).Name | Should -Be 'Alloy'
        (Get-FakeMachine).calls[0].arguments | Should -BeExactly @('/S')
    }

    It 'registers an event source once' {
        New-FakeEventLogSource 'brindlewave-telegraf' 'Application'
        { New-FakeEventLogSource 'brindlewave-telegraf' 'Application' } | Should -Throw
        Remove-FakeEventLogSource 'brindlewave-telegraf'
        (Get-FakeMachine).eventSources.Count | Should -Be 0
    }
}

Describe 'Fake files in use' {
    BeforeEach { Reset-Machine }
    It 'removes everything around a locked file, then fails as Remove-Item does; released, the file goes too' {
        $root = Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))
        foreach ($name in @('a/locked.dll', 'a/other.txt', 'a/b/.hidden', 'c.txt')) {
            New-Item -ItemType File -Force -Path (Join-Path $root $name) | Out-Null
        }
        $locked = Join-Path $root 'a/locked.dll'
        Update-FakeMachine { param($m) $m.lockedFiles = @($locked) } | Out-Null
        { Remove-FakeItem -LiteralPath $root -Recurse -Force } | Should -Throw "Cannot remove item ${locked}: The process cannot access the file '$locked' because it is being used by another process."
        @(Get-ChildItem -LiteralPath $root -Recurse -Force | ForEach-Object FullName) | Should -BeExactly @((Join-Path $root 'a'), $locked)
        { Remove-FakeItem -LiteralPath $locked -Force } | Should -Throw '*being used by another process.'
        Update-FakeMachine { param($m) $m.lockedFiles = @() } | Out-Null
        Remove-FakeItem -LiteralPath $root -Recurse -Force
        Test-Path -LiteralPath $root | Should -BeFalse
    }

    It 'records that Start-Process waited for the program' {
        Start-FakeProcess -FilePath 'C:\a\uninstall.exe' -ArgumentList '/S _?=C:\a' -Wait -PassThru | Out-Null
        Start-FakeProcess -FilePath 'C:\a\other.exe' | Out-Null
        $calls = (Get-FakeMachine).calls
        $calls[0].waited | Should -BeTrue
        $calls[1].Contains('waited') | Should -BeFalse
    }
}

Describe 'Windows PowerShell 5.1 where it differs from PowerShell 7' {
    BeforeAll { Import-Module (Join-Path $PSScriptRoot 'ListenerStandIn.psm1') -Force }
    BeforeEach {
        Reset-Machine
        $listener = Start-ListenerStandIn
    }
    AfterEach { Stop-ListenerStandIn $listener }

    It 'keeps a failed body in ErrorDetails only with a length, stripped of tags: <case>' -ForEach @(
        @{ case = 'with a length'; chunked = $false; details = 'value is  here'; stream = '' }
        @{ case = 'chunked'; chunked = $true; details = $null; stream = 'value is <nil> here' }
    ) {
        Add-ListenerAnswer $listener -Path '/p' -Status 503 -Body 'value is <nil> here' -ContentType 'text/plain' -Chunked:$chunked
        $failure = $null
        try { Invoke-FakeWebRequest -Uri "$($listener.Url)/p" -UseBasicParsing } catch { $failure = $_ }
        $failure.Exception | Should -BeOfType [Net.WebException]
        [int]$failure.Exception.Response.StatusCode | Should -Be 503
        if ($null -eq $details) { $failure.ErrorDetails | Should -BeNullOrEmpty } else { $failure.ErrorDetails.Message | Should -BeExactly $details }
        [IO.StreamReader]::new($failure.Exception.Response.GetResponseStream()).ReadToEnd() | Should -BeExactly $stream
    }

    It 'reads an answer without a charset as ISO-8859-1, one with a charset by it' {
        Add-ListenerAnswer $listener -Method POST -Path '/plain' -Body '{"id":"zürich"}'
        Add-ListenerAnswer $listener -Method POST -Path '/utf8' -Body '{"id":"zürich"}' -ContentType 'application/json; charset=utf-8'
        (Invoke-FakeRestMethod -Method Post -Uri "$($listener.Url)/plain" -Body ([byte[]]@()) -UseBasicParsing).id | Should -BeExactly 'zÃ¼rich'
        (Invoke-FakeRestMethod -Method Post -Uri "$($listener.Url)/utf8" -Body ([byte[]]@()) -UseBasicParsing).id | Should -BeExactly 'zürich'
    }

    It 'deletes through a link to a folder when removing recursively' {
        $target = Join-Path $TestDrive 'target'
        New-Item -ItemType Directory -Force -Path (Join-Path $target 'sub') | Out-Null
        Set-Content -LiteralPath (Join-Path $target 'sub/file') -Value 'x'
        $folder = Join-Path $TestDrive 'folder'
        New-Item -ItemType Directory -Force -Path $folder | Out-Null
        New-Item -ItemType SymbolicLink -Path (Join-Path $folder 'link') -Target $target | Out-Null
        Remove-FakeItem -LiteralPath $folder -Recurse -Force
        Test-Path -LiteralPath $folder | Should -BeFalse
        @(Get-ChildItem -LiteralPath $target -Force) | Should -BeNullOrEmpty
    }
}
