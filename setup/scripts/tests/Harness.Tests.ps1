# The test harness itself: the envelope as setup.exe writes it, and the listener stand-in.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot 'ListenerStandIn.psm1') -Force
}

Describe 'Script envelope' {
    It 'writes compact JSON with every member sorted by key and the script escaped' {
        $request = [ordered]@{ purge = $false; agent = 'vector'; action = 'uninstall' }
        $envelope = New-ScriptEnvelope "a`"b\c`nd`u{1b}§" $request
        $envelope | Should -BeExactly ('{"request":{"action":"uninstall","agent":"vector","purge":false},"script":"a\"b\\c\nd\u001b§"}')
    }

    It 'sorts a key before any longer key it is a prefix of' {
        ConvertTo-SortedJson ([ordered]@{ agent_url = 'u'; agent = 'a'; format = 1 }) | Should -BeExactly '{"agent":"a","agent_url":"u","format":1}'
    }

    It 'renders every placeholder away and keeps the catalog between its apostrophes' {
        $rendered = Get-RenderedSetupScript
        $rendered | Should -Not -Match '__(PAYLOADS|ARCH|TARGET_ARCH|VERSION)__'
        $catalog = [IO.File]::ReadAllText((Get-PayloadCatalogPath))
        $rendered.Contains("'" + $catalog + "'") | Should -BeTrue
    }

    It 'runs the script with the 473-character command text of setup.exe' {
        $text = Get-SetupCommandText
        $text.Length | Should -Be 473
        $text | Should -Not -Match '["\\]'
    }

    It 'splits output into lines as setup.exe does' {
        Split-OutputLines "a`r`nb`n`nc" | Should -BeExactly @('a', 'b', '', 'c')
    }
}

Describe 'Listener stand-in' {
    BeforeAll { $listener = Start-ListenerStandIn }
    AfterAll { Stop-ListenerStandIn $listener }

    It 'records each request and answers with the queued answer, then with 404' {
        Add-ListenerAnswer $listener -Method POST -Path '/agent/v1/telegraf/enroll' -Status 200 -Body '{"token":"x"}' -Times 1
        $first = Invoke-WebRequest -Uri "$($listener.Url)/agent/v1/telegraf/enroll" -Method Post -Body '{"hostname":"h"}' `
            -ContentType 'application/json' -Headers @{ Authorization = 'Bearer bwe_abc' } -SkipHttpErrorCheck
        $second = Invoke-WebRequest -Uri "$($listener.Url)/agent/v1/telegraf/enroll" -Method Post -Body '{}' -SkipHttpErrorCheck
        $first.StatusCode | Should -Be 200
        $first.Content | Should -BeExactly '{"token":"x"}'
        $second.StatusCode | Should -Be 404
        $recorded = @(Get-ListenerRequests $listener)[0]
        $recorded.Method | Should -Be 'POST'
        $recorded.Path | Should -Be '/agent/v1/telegraf/enroll'
        $recorded.Headers['Authorization'] | Should -BeExactly 'Bearer bwe_abc'
        $recorded.Body | Should -BeExactly '{"hostname":"h"}'
    }

    It 'answers a path with a query and a problem document with its status' {
        Add-ListenerAnswer $listener -Path '/agent/v1/telegraf/config' -Status 503 -Body (New-ProblemDocument 'config.render_error' 'bad input')
        $answer = Invoke-WebRequest -Uri "$($listener.Url)/agent/v1/telegraf/config?host=%COMPUTERNAME%" -SkipHttpErrorCheck
        $answer.StatusCode | Should -Be 503
        ($answer.Content | ConvertFrom-Json).detail | Should -Be 'bad input'
    }

    It 'answers slowly enough for a client time-out' {
        Add-ListenerAnswer $listener -Path '/slow' -DelayMilliseconds 20000 -Times 1
        { Invoke-WebRequest -Uri "$($listener.Url)/slow" -TimeoutSec 1 } | Should -Throw
    }
}
