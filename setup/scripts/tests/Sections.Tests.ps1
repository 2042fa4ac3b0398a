# The template's section files and the build's renderer that joins them (setup/render_script.cmake).

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
    $sectionFolder = Split-Path -Parent (Get-SetupSectionsPath)

    # A section list and its files in a fresh folder named "template"; $Files maps names to bytes or text.
    function New-SectionFolder([hashtable]$Files, [string]$List) {
        $folder = Join-Path $TestDrive ([guid]::NewGuid().ToString('N') + '/template')
        New-Item -ItemType Directory -Force -Path $folder | Out-Null
        foreach ($name in $Files.Keys) {
            $path = Join-Path $folder $name
            if ($Files[$name] -is [byte[]]) { [IO.File]::WriteAllBytes($path, $Files[$name]) } else { [IO.File]::WriteAllText($path, $Files[$name]) }
        }
        $listPath = Join-Path $folder 'sections.txt'
        [IO.File]::WriteAllText($listPath, $List)
        $listPath
    }
}

Describe 'Section files' {
    It 'are strict UTF-8 without byte-order mark or carriage returns' {
        $strict = [Text.UTF8Encoding]::new($false, $true)
        foreach ($file in @(Get-ChildItem -LiteralPath $sectionFolder -Filter '*.ps1')) {
            $bytes = [IO.File]::ReadAllBytes($file.FullName)
            $bytes[0..2] | Should -Not -Be @(0xEF, 0xBB, 0xBF) -Because $file.Name
            $strict.GetString($bytes) | Should -Not -Match "`r" -Because $file.Name
        }
    }

    It 'map every line of the rendered template back to its file and line' {
        $template = Get-SetupTemplate
        $lines = $template.Split("`n")
        $sections = @{}
        foreach ($file in @(Get-ChildItem -LiteralPath $sectionFolder -Filter '*.ps1')) {
            $sections['template/' + $file.Name] = [IO.File]::ReadAllText($file.FullName).Split("`n")
        }
        $mismatches = for ($number = 1; $number -lt $lines.Length; $number++) {
            if ($lines[$number - 1] -match '^# --- ') { continue }
            $file, $line = (Get-TemplateSource $number $lines).Split(':')
            if ($sections[$file][[int]$line - 1] -cne $lines[$number - 1]) { "line $number -> $file`:$line" }
        }
        @($mismatches) | Should -BeNullOrEmpty
        # Every section is in the template once, under its own marker.
        @($lines | Where-Object { $_ -match '^# --- ' }) | Should -Be @($sections.Keys | Sort-Object | ForEach-Object { "# --- $_" })
    }
}

Describe 'Template renderer' {
    It 'joins the sections in the order of the list, each under a marker naming its file' {
        $list = New-SectionFolder @{ '01-a.ps1' = "param(`$x)`n"; '02-b.ps1' = "# b`n`nb`n" } "02-b.ps1`n`n01-a.ps1`n"
        Get-SetupTemplate $list | Should -BeExactly "# --- template/02-b.ps1`n# b`n`nb`n# --- template/01-a.ps1`nparam(`$x)`n"
    }

    It 'refuses <case>' -ForEach @(
        @{ case = 'a section file that the list leaves out'; files = @{ '01-a.ps1' = "a`n"; '02-b.ps1' = "b`n" }; list = "01-a.ps1`n"; says = '02-b.ps1 is not in' }
        @{ case = 'a listed file that is missing'; files = @{ '01-a.ps1' = "a`n" }; list = "01-a.ps1`n02-b.ps1`n"; says = 'names 02-b.ps1, which' }
        @{ case = 'a file listed twice'; files = @{ '01-a.ps1' = "a`n" }; list = "01-a.ps1`n01-a.ps1`n"; says = 'names 01-a.ps1 twice' }
        @{ case = 'a name outside the folder'; files = @{ '01-a.ps1' = "a`n" }; list = "01-a.ps1`n../x.ps1`n"; says = 'is not the name of a .ps1 file' }
        @{ case = 'an empty list'; files = @{}; list = "`n"; says = 'names no section file' }
        @{ case = 'a line ending in CR LF'; files = @{ '01-a.ps1' = "a`r`n" }; list = "01-a.ps1`n"; says = 'holds a carriage return' }
        @{ case = 'a lone carriage return'; files = @{ '01-a.ps1' = "a`rb`n" }; list = "01-a.ps1`n"; says = 'holds a carriage return' }
        @{ case = 'a byte-order mark'; files = @{ '01-a.ps1' = [byte[]](0xEF, 0xBB, 0xBF, 0x61, 0x0A) }; list = "01-a.ps1`n"; says = 'starts with a byte-order mark' }
        @{ case = 'a section without a final line feed'; files = @{ '01-a.ps1' = "a`n"; '02-b.ps1' = 'b' }; list = "01-a.ps1`n02-b.ps1`n"; says = '02-b.ps1 is empty or does not end with a line feed' }
        @{ case = 'an empty section'; files = @{ '01-a.ps1' = '' }; list = "01-a.ps1`n"; says = '01-a.ps1 is empty' }
    ) {
        $listPath = New-SectionFolder $files $list
        { Get-SetupTemplate $listPath } | Should -Throw "*$says*"
    }

    It 'takes a whole template .ps1 as it stands' {
        $path = Join-Path $TestDrive 'whole.ps1'
        [IO.File]::WriteAllText($path, "param(`$inputData)`n'whole'`n")
        Get-SetupTemplate $path | Should -BeExactly "param(`$inputData)`n'whole'`n"
    }
}
