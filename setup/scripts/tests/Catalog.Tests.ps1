# The payload catalog, the release check that refuses it without vendor digests, and the maintainer
# tool that records those digests.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot 'ListenerStandIn.psm1') -Force
    $catalogText = [IO.File]::ReadAllText((Get-PayloadCatalogPath))
    $checkScript = Join-Path (Get-RepoRoot) 'cmake/CheckPayloadCatalog.cmake'
    $updateTool = Join-Path (Get-RepoRoot) 'tools/update-payload-digests.ps1'

    # Runs the release check on a catalog text; returns its exit code and output.
    function Invoke-CatalogCheck([string]$Text) {
        $path = Join-Path $TestDrive ([guid]::NewGuid().ToString('N') + '.json')
        [IO.File]::WriteAllText($path, $Text)
        $output = & cmake "-DCATALOG=$path" -P $checkScript 2>&1 | ForEach-Object { [string]$_ }
        [pscustomobject]@{ ExitCode = $LASTEXITCODE; Output = ($output -join "`n") }
    }

    # The catalog with made-up digests of the right form in place of every marker.
    function Get-FilledCatalog {
        $filled = $catalogText
        $filled = [regex]::Replace($filled, '"SHA256", "hash": "DIGEST-NOT-RECORDED"', ('"SHA256", "hash": "' + ('ab' * 32) + '"'))
        [regex]::Replace($filled, '"SHA512", "hash": "DIGEST-NOT-RECORDED"', ('"SHA512", "hash": "' + ('cd' * 64) + '"'))
    }
}

Describe 'Payload catalog' {
    It 'lists <kind> <version> for <architectures> with its vendor archives' -ForEach @(
        @{ kind = 'telegraf'; version = '1.40.2'; algorithm = 'SHA256'; architectures = @('amd64', 'arm64'); archives = @('telegraf-1.40.2_windows_amd64.zip', 'telegraf-1.40.2_windows_arm64.zip') }
        @{ kind = 'vector'; version = '0.60.0'; algorithm = 'SHA256'; architectures = @('amd64'); archives = @('vector-0.60.0-x86_64-pc-windows-msvc.zip') }
        @{ kind = 'elastic-agent'; version = '9.5.5'; algorithm = 'SHA512'; architectures = @('amd64', 'arm64'); archives = @('elastic-agent-9.5.5-windows-x86_64.zip', 'elastic-agent-9.5.5-windows-arm64.zip') }
        @{ kind = 'alloy'; version = '1.21.3'; algorithm = 'SHA256'; architectures = @('amd64'); archives = @('alloy-installer-windows-amd64.exe.zip') }
    ) {
        $entry = ($catalogText | ConvertFrom-Json -AsHashtable)[$kind]
        $entry['version'] | Should -BeExactly $version
        @($entry.Keys | Where-Object { $_ -ne 'version' } | Sort-Object) | Should -BeExactly $architectures
        for ($i = 0; $i -lt $architectures.Count; $i++) {
            $archive = $entry[$architectures[$i]]
            $archive['url'] | Should -Match ('^https://[^/]+/.+/' + [regex]::Escape($archives[$i]) + '$')
            $archive['algorithm'] | Should -BeExactly $algorithm
        }
    }

    It 'ends with a line feed and holds no carriage return or apostrophe' {
        $catalogText | Should -Match "`n$"
        $catalogText | Should -Not -Match "[`r']"
    }
}

Describe 'Release check of the catalog' {
    It 'refuses the catalog while a digest is not recorded' {
        $check = Invoke-CatalogCheck $catalogText
        $check.ExitCode | Should -Not -Be 0
        $check.Output | Should -Match 'telegraf amd64: no vendor digest recorded'
    }

    It 'accepts a catalog with a digest of the right form everywhere' {
        (Invoke-CatalogCheck (Get-FilledCatalog)).ExitCode | Should -Be 0
    }

    It 'refuses <case>' -ForEach @(
        @{ case = 'upper-case digits'; from = 'ab' * 32; to = 'AB' * 32; message = 'lower-case hexadecimal' }
        @{ case = 'a short digest'; from = 'ab' * 32; to = 'ab' * 31; message = 'has 64 digits, not 62' }
        @{ case = 'a plain HTTP address'; from = 'https://dl.influxdata.com'; to = 'http://dl.influxdata.com'; message = 'not an HTTPS address' }
        @{ case = 'an apostrophe'; from = '"version": "1.40.2"'; to = '"version": "1.40.2''"'; message = 'apostrophe' }
        @{ case = 'an unknown algorithm'; from = '"SHA512"'; to = '"MD5"'; message = 'SHA256 or SHA512' }
    ) {
        $check = Invoke-CatalogCheck ((Get-FilledCatalog).Replace($from, $to))
        $check.ExitCode | Should -Not -Be 0
        $check.Output | Should -Match ([regex]::Escape($message))
    }
}

Describe 'Recording vendor digests' {
    BeforeAll {
        $listener = Start-ListenerStandIn
        # The catalog as if every vendor served from the stand-in, each file under the same path.
        $localCatalog = [regex]::Replace($catalogText, 'https://[^/"]+', $listener.Url)
        $archives = @{}
        foreach ($match in [regex]::Matches($localCatalog, '"url": "([^"]+)", "algorithm": "(SHA256|SHA512)"')) {
            $url = $match.Groups[1].Value
            $content = 'archive at ' + $url
            $bytes = [Text.Encoding]::UTF8.GetBytes($content)
            $hash = if ($match.Groups[2].Value -eq 'SHA256') { [Security.Cryptography.SHA256]::HashData($bytes) } else { [Security.Cryptography.SHA512]::HashData($bytes) }
            $archives[$url] = @{ Content = $content; Digest = [Convert]::ToHexString($hash).ToLowerInvariant(); Path = ([uri]$url).AbsolutePath }
        }
        function Publish-Vendors([string]$TamperedUrl) {
            $listener.Shared.Answers.Clear()
            $sums = @{}
            foreach ($url in $archives.Keys) {
                $archive = $archives[$url]
                $name = Split-Path -Leaf $archive.Path
                $folder = $archive.Path.Substring(0, $archive.Path.LastIndexOf('/'))
                $body = if ($url -eq $TamperedUrl) { 'tampered ' + $archive.Content } else { $archive.Content }
                Add-ListenerAnswer $listener -Path $archive.Path -Body $body -ContentType 'application/zip'
                switch -Wildcard ($name) {
                    'telegraf-*' { Add-ListenerAnswer $listener -Path ($archive.Path + '.sha256') -Body ($archive.Digest + '  ' + $name + "`n") -ContentType 'text/plain' }
                    'elastic-agent-*' { Add-ListenerAnswer $listener -Path ($archive.Path + '.sha512') -Body ($archive.Digest + '  ' + $name) -ContentType 'text/plain' }
                    'vector-*' { $sums["$folder/vector-0.60.0-SHA256SUMS"] += @("$($archive.Digest)  $name") }
                    'alloy-*' { $sums["$folder/SHA256SUMS"] += @((('0' * 64) + '  alloy-linux-amd64.zip'), "$($archive.Digest) *$name") }
                }
            }
            foreach ($path in $sums.Keys) { Add-ListenerAnswer $listener -Path $path -Body (($sums[$path] -join "`n") + "`n") -ContentType 'text/plain' }
        }
    }
    AfterAll { Stop-ListenerStandIn $listener }

    It 'writes each verified digest on its own line and changes nothing else' {
        Publish-Vendors
        $path = Join-Path $TestDrive 'payloads.json'
        [IO.File]::WriteAllText($path, $localCatalog)
        $output = & (Get-PwshPath) -NoLogo -NoProfile -NonInteractive -File $updateTool -Catalog $path -AllowLoopbackHttp 2>&1
        $LASTEXITCODE | Should -Be 0 -Because (($output | ForEach-Object { [string]$_ }) -join " | ")
        $written = [IO.File]::ReadAllText($path)
        $expected = $localCatalog
        foreach ($url in $archives.Keys) {
            $line = ($expected -split "`n" | Where-Object { $_.Contains('"' + $url + '"') })
            $expected = $expected.Replace($line, $line.Replace('DIGEST-NOT-RECORDED', $archives[$url].Digest))
        }
        $written | Should -BeExactly $expected
        (Invoke-CatalogCheck ([regex]::Replace($written, 'http://127\.0\.0\.1:\d+', 'https://vendor.example'))).ExitCode | Should -Be 0
    }

    It 'writes nothing when an archive does not match its published digest' {
        $tampered = @($archives.Keys | Where-Object { $_ -like '*vector-*' })[0]
        Publish-Vendors -TamperedUrl $tampered
        $path = Join-Path $TestDrive 'tampered.json'
        [IO.File]::WriteAllText($path, $localCatalog)
        $output = & (Get-PwshPath) -NoLogo -NoProfile -NonInteractive -File $updateTool -Catalog $path -AllowLoopbackHttp 2>&1 | ForEach-Object { [string]$_ }
        $LASTEXITCODE | Should -Not -Be 0
        ($output -join "`n") | Should -Match 'does not match the digest its vendor published'
        [IO.File]::ReadAllText($path) | Should -BeExactly $localCatalog
    }
}
