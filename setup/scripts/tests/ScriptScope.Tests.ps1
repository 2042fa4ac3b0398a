# Static checks of the shipped script's structure (ScriptScope.psm1).

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
    Import-Module (Join-Path $PSScriptRoot 'ScriptScope.psm1') -Force
}

Describe 'Catch blocks' {
    It 'in the shipped script each hold a statement or a comment saying what they ignore and why' {
        $template = Get-SetupTemplate
        $silent = @(Find-SilentCatches $template)
        $silent | Should -BeNullOrEmpty -Because (($silent | ForEach-Object { Get-TemplateSource $_.Line $template }) -join ', ')
    }

    It 'finds <case>' -ForEach @(
        @{ case = 'an empty catch'; text = "try { f } catch { }"; found = 1 }
        @{ case = 'an empty typed catch'; text = "try { f } catch [IO.IOException] {`n}"; found = 1 }
        @{ case = 'an empty catch after a commented one'; text = "try { f } catch [IO.IOException] { # why`n } catch { }"; found = 1 }
        @{ case = 'nothing in a commented catch'; text = "try { f } catch {`n    # Ignored: why.`n}"; found = 0 }
        @{ case = 'nothing in a catch with a statement'; text = "try { f } catch { throw }"; found = 0 }
    ) {
        @(Find-SilentCatches $text).Count | Should -Be $found
    }
}
