# A native program double that the script runs as a real process: a small shell file standing in
# for the program execs pwsh on this file with its own path and its arguments. The fake machine's
# programs[<file name>] entry decides the lines it writes to standard output and standard error,
# its effect (run here, so it sees this process's environment) and its exit code; the run is
# recorded under calls. Arguments arrive in $args, untouched by parameter binding.

Import-Module (Join-Path $PSScriptRoot 'FakeWindows.psm1') -DisableNameChecking
$result = Invoke-FakeProgram ([string]$args[0]) ([string[]]@($args | Select-Object -Skip 1))
foreach ($line in @($result.output)) { if ($null -ne $line) { [Console]::Out.WriteLine($line) } }
foreach ($line in @($result.errors)) { if ($null -ne $line) { [Console]::Error.WriteLine($line) } }
exit $result.exitCode
