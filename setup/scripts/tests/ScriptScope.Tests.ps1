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

Describe 'Run facts' {
    BeforeAll {
        # The run log is the output writer's own state, opened at dispatch and read by every line
        # written; it is no run fact. (The writer's secrets list is set once at the top of the frame,
        # so the check already counts it among the constants.)
        $writerState = @('RunLog')
    }

    It 'in the shipped script reach every function that reads one as a parameter' {
        $template = Get-SetupTemplate
        $unreceived = @(Find-UnreceivedReads $template -Allowed $writerState)
        $unreceived | Should -BeNullOrEmpty -Because (($unreceived | ForEach-Object { '$' + $_.Variable + ' in ' + $_.Function + ' at ' + (Get-TemplateSource $_.Line $template) }) -join ', ')
    }

    It 'finds <case>' -ForEach @(
        @{ case = 'a read of a variable set at dispatch'; text = "function f { `$kind }`ntry { `$kind = 'a' } finally { }"; found = @('kind') }
        @{ case = 'a read of a variable set twice at the top'; text = "`$kind = 'a'`n`$kind = 'b'`nfunction f { `$kind }"; found = @('kind') }
        @{ case = 'both uses of a script variable that one function sets and another reads'; text = "`$log = `$null`nfunction o { `$Script:log = 1 }`nfunction f { `$Script:log }"; found = @('log', 'log') }
        @{ case = 'a read in a nested script block'; text = "function f { @(1) | Where-Object { `$_ -eq `$kind } }"; found = @('kind') }
        @{ case = 'nothing for a parameter, a local, a loop variable or a constant'; text = "`$limit = 3`nfunction f(`$Run) { `$k = `$Run.Kind; foreach (`$i in 1..`$limit) { `$k + `$i } }"; found = @() }
        @{ case = 'nothing for an allowed name'; text = "`$log = `$null`nfunction o { `$Script:log = 1 }`nfunction f { `$Script:log }"; found = @(); allowed = @('log') }
    ) {
        $allowedNames = if ($null -ne $allowed) { $allowed } else { @() }
        @(Find-UnreceivedReads $text -Allowed $allowedNames | ForEach-Object Variable) | Should -Be $found
    }
}
