# Finds what Windows PowerShell 5.1 cannot run in a script that pwsh 7 parses: newer syntax,
# automatic variables it lacks (fatal under strict mode), and cmdlets or parameters it lacks.

Set-StrictMode -Version Latest

$script:NewerVariables = @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle')
$script:NewerCommands = @('Test-Json', 'Get-Error', 'Join-String', 'ConvertFrom-Markdown', 'Show-Markdown', 'Get-Uptime',
    'Remove-Alias', 'Remove-Service', 'Get-SecureRandom', 'ConvertTo-CliXml', 'ConvertFrom-CliXml')
$script:NewerParameters = @{
    'ConvertFrom-Json' = @('AsHashtable', 'Depth', 'NoEnumerate', 'DateKind')
    'ConvertTo-Json' = @('EnumsAsStrings', 'AsArray', 'EscapeHandling')
    'ForEach-Object' = @('Parallel', 'ThrottleLimit', 'AsJob', 'TimeoutSeconds')
    'Invoke-WebRequest' = @('SkipCertificateCheck', 'SkipHttpErrorCheck', 'StatusCodeVariable', 'ResponseHeadersVariable', 'Authentication', 'Token', 'SslProtocol', 'MaximumRetryCount', 'RetryIntervalSec', 'Resume', 'ConnectionTimeoutSeconds', 'OperationTimeoutSeconds')
    'Invoke-RestMethod' = @('SkipCertificateCheck', 'SkipHttpErrorCheck', 'StatusCodeVariable', 'ResponseHeadersVariable', 'Authentication', 'Token', 'SslProtocol', 'MaximumRetryCount', 'RetryIntervalSec', 'Resume', 'ConnectionTimeoutSeconds', 'OperationTimeoutSeconds')
    'Get-Content' = @('AsByteStream')
    'Set-Content' = @('AsByteStream')
    'Add-Content' = @('AsByteStream')
    'Join-Path' = @('AdditionalChildPath')
    'Select-Object' = @('SkipLast')
    'Split-Path' = @('LeafBase', 'Extension')
    'Get-ChildItem' = @('FollowSymlink')
    'Start-Process' = @('Environment')
    'Test-Connection' = @('TargetName', 'TcpPort')
    'Out-File' = @('NoNewline')
}
# Encodings Windows PowerShell 5.1 does not know by these names.
$script:NewerEncodings = @('utf8NoBOM', 'utf8BOM', 'ansi')

function Find-IncompatibleSyntax([Parameter(Mandatory)][string]$Text) {
    $tokens = $null
    $errors = $null
    $ast = [Management.Automation.Language.Parser]::ParseInput($Text, [ref]$tokens, [ref]$errors)
    foreach ($parseError in $errors) { "parse error: $($parseError.Message) (line $($parseError.Extent.StartLineNumber))" }
    $nodes = $ast.FindAll({ $true }, $true)
    foreach ($node in $nodes) {
        $line = $node.Extent.StartLineNumber
        switch ($node.GetType().Name) {
            'TernaryExpressionAst' { "ternary operator (line $line)" }
            'PipelineChainAst' { "pipeline chain && or || (line $line)" }
            'BinaryExpressionAst' { if ($node.Operator -eq 'QuestionQuestion') { "null-coalescing ?? (line $line)" } }
            'AssignmentStatementAst' { if ($node.Operator -eq 'QuestionQuestionEquals') { "null-coalescing assignment ??= (line $line)" } }
            'MemberExpressionAst' { if ($node.NullConditional) { "null-conditional member access ?. (line $line)" } }
            'InvokeMemberExpressionAst' { if ($node.NullConditional) { "null-conditional method call ?. (line $line)" } }
            'IndexExpressionAst' { if ($node.NullConditional) { "null-conditional index ?[] (line $line)" } }
            'ScriptBlockAst' { if ($null -ne $node.CleanBlock) { "clean block (line $line)" } }
            'PipelineAst' { if ($node.Background) { "background operator & (line $line)" } }
            'VariableExpressionAst' {
                if ($node.VariablePath.UserPath -in $script:NewerVariables) { "variable `$$($node.VariablePath.UserPath) (line $line)" }
            }
            'CommandAst' { Find-NewerCommandUse $node }
        }
    }
    foreach ($token in $tokens) {
        if ($token.Kind -eq 'StringExpandable' -and $token.Text -match '`u\{') { ('unicode escape `u{} (line ' + $token.Extent.StartLineNumber + ')') }
    }
}

function Find-NewerCommandUse([Management.Automation.Language.CommandAst]$Command) {
    $name = $Command.GetCommandName()
    if (-not $name) { return }
    $line = $Command.Extent.StartLineNumber
    if ($name -in $script:NewerCommands) { "command $name (line $line)" }
    $parameters = @($Command.CommandElements | Where-Object { $_ -is [Management.Automation.Language.CommandParameterAst] })
    foreach ($parameter in $parameters) {
        if ($script:NewerParameters.ContainsKey($name)) {
            foreach ($newer in $script:NewerParameters[$name]) {
                # Parameters may be abbreviated; a prefix of at least three letters still names the newer one.
                if ($parameter.ParameterName.Length -ge 3 -and $newer.StartsWith($parameter.ParameterName, [StringComparison]::OrdinalIgnoreCase)) {
                    "parameter -$newer of $name (line $line)"
                }
            }
        }
        if ($parameter.ParameterName -eq 'Encoding') {
            $value = $Command.CommandElements[[array]::IndexOf($Command.CommandElements, $parameter) + 1]
            if ($value -and $value.Extent.Text.Trim("'", '"') -in $script:NewerEncodings) { "encoding $($value.Extent.Text) (line $line)" }
        }
    }
}

Export-ModuleMember -Function Find-IncompatibleSyntax
