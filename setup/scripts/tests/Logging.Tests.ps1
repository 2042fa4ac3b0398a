# What Windows PowerShell's own logging sees of the script. With no policy at all, 5.1 records every
# script block holding one of its "suspicious" words as a warning event (4104), whole; security tools
# alert on those. The list is 5.1's own: whole words of letters and '-', four characters or more,
# compared ignoring case.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
    $suspicious = [Collections.Generic.HashSet[string]]::new([StringComparer]::OrdinalIgnoreCase)
    foreach ($word in [IO.File]::ReadAllLines((Join-Path $PSScriptRoot 'suspicious-words-5.1.txt'))) { [void]$suspicious.Add($word.Trim()) }
    function Get-SuspiciousWords([string]$Text) {
        @([regex]::Matches($Text, '[A-Za-z-]+') | ForEach-Object Value | Where-Object { $_.Length -ge 4 -and $suspicious.Contains($_) } | Sort-Object -Unique)
    }
}

Describe 'Suspicious words' {
    It 'finds none in <case>' -ForEach @(
        @{ case = 'the rendered script'; text = { Get-RenderedSetupScript } }
        @{ case = 'setup.exe''s command text'; text = { Get-SetupCommandText } }
    ) {
        Get-SuspiciousWords (& $text) | Should -BeNullOrEmpty
    }
}
