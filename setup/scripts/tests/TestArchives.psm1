# Upstream archives for the setup script's tests: zip files built at test time, served by the
# listener stand-in on 127.0.0.1, and a payload catalog that names them with their digests.

Set-StrictMode -Version Latest

# A zip archive holding the given files: path inside the archive -> text content. Entries named in
# $Executable carry Unix mode 0755, which expansion on Linux keeps, so a script double can run.
function New-TestZip([System.Collections.IDictionary]$Files, [string[]]$Executable = @()) {
    $stream = [IO.MemoryStream]::new()
    $zip = [IO.Compression.ZipArchive]::new($stream, [IO.Compression.ZipArchiveMode]::Create, $true)
    foreach ($name in $Files.Keys) {
        $entry = $zip.CreateEntry($name)
        if ($name -in $Executable) { $entry.ExternalAttributes = [Convert]::ToInt32('100755', 8) -shl 16 }
        $writer = [IO.StreamWriter]::new($entry.Open(), [Text.UTF8Encoding]::new($false))
        $writer.Write([string]$Files[$name])
        $writer.Dispose()
    }
    $zip.Dispose()
    $stream.ToArray()
}

function Get-TestDigest([byte[]]$Bytes, [string]$Algorithm = 'SHA256') {
    $hasher = $(if ($Algorithm -eq 'SHA512') { [Security.Cryptography.SHA512]::Create() } else { [Security.Cryptography.SHA256]::Create() })
    try { [Convert]::ToHexString($hasher.ComputeHash($Bytes)).ToLowerInvariant() } finally { $hasher.Dispose() }
}

# Serves $Bytes at /archives/<kind>.zip and returns the kind's catalog member (amd64 only) whose
# digest is that of $Expected (the served bytes unless a test wants a mismatch).
function Publish-TestArchive($Listener, [string]$Kind, [string]$Version, [byte[]]$Bytes, [byte[]]$Expected = $Bytes, [string]$Algorithm = 'SHA256') {
    $path = '/archives/' + $Kind + '.zip'
    Add-ListenerAnswer $Listener -Path $path -Status 200 -BodyBytes $Bytes -ContentType 'application/zip'
    [ordered]@{ version = $Version; amd64 = [ordered]@{ url = $Listener.Url + $path; algorithm = $Algorithm; hash = (Get-TestDigest $Expected $Algorithm) } }
}

# The catalog text for members made by Publish-TestArchive: kind -> member.
function New-TestCatalog([System.Collections.IDictionary]$Members) {
    ConvertTo-Json -InputObject $Members -Depth 5
}

function Get-ArchiveRequests($Listener) {
    @(Get-ListenerRequests $Listener | Where-Object { $_.Path -like '/archives/*' })
}

Export-ModuleMember -Function New-TestZip, Get-TestDigest, Publish-TestArchive, New-TestCatalog, Get-ArchiveRequests
