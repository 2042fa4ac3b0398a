# The template as setup.exe carries it: its form, its placeholders, and Windows PowerShell 5.1 syntax.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot 'WindowsPowerShellSyntax.psm1') -Force
    $template = Get-SetupTemplate
}

Describe 'Script template' {
    It 'declares its parameter first, after nothing but comments' {
        $tokens = $null; $errors = $null
        $ast = [Management.Automation.Language.Parser]::ParseInput($template, [ref]$tokens, [ref]$errors)
        $ast.ParamBlock.Parameters.Name.VariablePath.UserPath | Should -BeExactly @('inputData')
        $before = @($tokens | Where-Object { $_.Extent.EndOffset -le $ast.ParamBlock.Extent.StartOffset })
        @($before | Where-Object { $_.Kind -notin 'Comment', 'NewLine' }) | Should -BeNullOrEmpty
    }

    It 'holds <name> <count> times' -ForEach @(
        @{ name = '__PAYLOADS__'; count = 1 }
        @{ name = '__ARCH__'; count = 3 }
        @{ name = '__TARGET_ARCH__'; count = 2 }
        @{ name = '__VERSION__'; count = 1 }
    ) {
        ([regex]::Matches($template, [regex]::Escape($name))).Count | Should -Be $count
    }

    It 'receives the catalog inside a single-quoted literal' {
        $template | Should -Match "= '__PAYLOADS__' \| ConvertFrom-Json"
        [IO.File]::ReadAllText((Get-PayloadCatalogPath)) | Should -Not -Match "'"
    }

    It 'has no syntax, variable, cmdlet or parameter that Windows PowerShell 5.1 lacks, before or after rendering' {
        Find-IncompatibleSyntax $template | Should -BeNullOrEmpty
        Find-IncompatibleSyntax (Get-RenderedSetupScript) | Should -BeNullOrEmpty
    }
}

Describe 'Windows PowerShell 5.1 syntax check' {
    It 'finds <case>' -ForEach @(
        @{ case = 'a ternary'; text = '$a = $b ? 1 : 2'; find = 'ternary' }
        @{ case = 'null coalescing'; text = '$a = $b ?? 1'; find = 'coalescing ??' }
        @{ case = 'null-coalescing assignment'; text = '$a ??= 1'; find = '??=' }
        @{ case = 'null-conditional member access'; text = '${a}?.b'; find = 'member access ?.' }
        @{ case = 'null-conditional index'; text = '${a}?[0]'; find = '?[]' }
        @{ case = 'a pipeline chain'; text = 'Get-Item x && Get-Item y'; find = '&& or ||' }
        @{ case = 'a clean block'; text = 'function f { process { } clean { } }'; find = 'clean block' }
        @{ case = 'a background job'; text = 'Get-Item x &'; find = 'background' }
        @{ case = 'an automatic variable of pwsh 7'; text = 'if ($IsWindows) { }'; find = '$IsWindows' }
        @{ case = 'a cmdlet of pwsh 7'; text = 'Test-Json -Json $x'; find = 'command Test-Json' }
        @{ case = 'a parameter of pwsh 7'; text = '$x | ConvertFrom-Json -AsHashtable'; find = '-AsHashtable' }
        @{ case = 'an abbreviated parameter of pwsh 7'; text = 'Invoke-RestMethod -Uri $u -SkipCert'; find = '-SkipCertificateCheck' }
        @{ case = 'parallel ForEach-Object'; text = '1..2 | ForEach-Object -Parallel { $_ }'; find = '-Parallel' }
        @{ case = 'an encoding name of pwsh 7'; text = 'Set-Content -Path p -Value v -Encoding utf8NoBOM'; find = 'utf8NoBOM' }
        @{ case = 'a unicode escape'; text = '$s = "`u{2713}"'; find = 'u{}' }
        @{ case = 'a parse error'; text = 'function f {'; find = 'parse error' }
    ) {
        (Find-IncompatibleSyntax $text) -join "`n" | Should -Match ([regex]::Escape($find))
    }

    It 'accepts what Windows PowerShell 5.1 runs' {
        Find-IncompatibleSyntax @'
$a = if ($b) { 1 } else { 2 }
$c = New-Object Text.UTF8Encoding($false)
Get-Content -LiteralPath $p -Raw -Encoding UTF8 | ConvertFrom-Json
Invoke-WebRequest -Uri $u -UseBasicParsing -TimeoutSec 20
'@ | Should -BeNullOrEmpty
    }
}
