# Dot-sourced first by every PowerShell run in the Wine prefix. Wine 8 ignores DOS wildcards in
# directory queries, so PowerShell's search for "sc.exe.*" on PATH finds no native program by its
# bare name; this finds it the way Windows does (each PATH folder, the name, then PATHEXT).
$ExecutionContext.InvokeCommand.CommandNotFoundAction = {
    param($name, $lookup)
    if ($name -like 'get-*') { return }
    foreach ($folder in $env:PATH -split ';') {
        if (-not $folder) { continue }
        foreach ($extension in @('') + ($env:PATHEXT -split ';')) {
            $candidate = [IO.Path]::Combine($folder, $name + $extension)
            if ([IO.File]::Exists($candidate)) {
                $lookup.Command = $ExecutionContext.InvokeCommand.GetCommand($candidate, [Management.Automation.CommandTypes]::Application)
                $lookup.StopSearch = $true
                return
            }
        }
    }
}
$PSStyle.OutputRendering = 'PlainText'
