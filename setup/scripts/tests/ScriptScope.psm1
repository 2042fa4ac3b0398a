# Static checks of the setup script's structure: catch blocks that swallow a failure must say why.

Set-StrictMode -Version Latest

function Get-ScriptAst([string]$Text) {
    $tokens = $null; $errors = $null
    $ast = [Management.Automation.Language.Parser]::ParseInput($Text, [ref]$tokens, [ref]$errors)
    if ($errors.Count -gt 0) { throw "The script does not parse: $($errors[0].Message)" }
    [pscustomobject]@{ Ast = $ast; Tokens = $tokens }
}

# Catch blocks without a statement and without a comment saying what they ignore and why.
function Find-SilentCatches([Parameter(Mandatory)][string]$Text) {
    $parsed = Get-ScriptAst $Text
    $catches = $parsed.Ast.FindAll({ param($n) $n -is [Management.Automation.Language.CatchClauseAst] }, $true)
    foreach ($catch in $catches) {
        if ($catch.Body.Statements.Count -gt 0) { continue }
        $body = $catch.Body.Extent
        $comments = @($parsed.Tokens | Where-Object {
                $_.Kind -eq 'Comment' -and $_.Extent.StartOffset -gt $body.StartOffset -and $_.Extent.EndOffset -lt $body.EndOffset })
        if ($comments.Count -eq 0) { [pscustomobject]@{ Line = $catch.Extent.StartLineNumber; Text = $catch.Extent.Text } }
    }
}

Export-ModuleMember -Function Find-SilentCatches
