#!/usr/bin/env pwsh
# Records the vendors' digests in the payload catalog (setup/scripts/payloads.json).
#
# For every archive of the catalog it downloads the checksum file the vendor publishes beside the
# release, downloads the archive, checks the archive against the published digest and, once every
# archive has checked, writes the digests into the catalog. Nothing is written when any archive
# fails. Needs internet access to the vendors' download sites; run it after changing a version.
#
#   tools/update-payload-digests.ps1 [-Catalog setup/scripts/payloads.json]
param(
    [string]$Catalog = (Join-Path $PSScriptRoot '../setup/scripts/payloads.json'),
    # Tests serve the vendors' files from a loopback stand-in over plain HTTP.
    [switch]$AllowLoopbackHttp
)

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

# Where each vendor publishes the checksum of an archive.
function Get-ChecksumUrl([string]$Kind, [string]$Version, [string]$ArchiveUrl) {
    $folder = $ArchiveUrl.Substring(0, $ArchiveUrl.LastIndexOf('/'))
    switch ($Kind) {
        'telegraf' { return $ArchiveUrl + '.sha256' }
        'elastic-agent' { return $ArchiveUrl + '.sha512' }
        'vector' { return "$folder/vector-$Version-SHA256SUMS" }
        'alloy' { return "$folder/SHA256SUMS" }
        default { throw "No checksum rule for $Kind." }
    }
}

# The digest for $FileName in a checksum file: either one bare digest, or lines of
# "<digest>  <name>" (sha256sum style, the name possibly marked binary with "*").
function Find-PublishedDigest([string]$Text, [string]$FileName, [int]$Digits) {
    $lines = @($Text -split "`r?`n" | Where-Object { $_.Trim() })
    $pattern = "^[0-9a-fA-F]{$Digits}$"
    if ($lines.Count -eq 1 -and $lines[0].Trim() -match $pattern) { return $lines[0].Trim().ToLowerInvariant() }
    foreach ($line in $lines) {
        $fields = $line.Trim() -split '\s+', 2
        if ($fields.Count -eq 2 -and $fields[0] -match $pattern -and (Split-Path -Leaf $fields[1].TrimStart('*')) -eq $FileName) {
            return $fields[0].ToLowerInvariant()
        }
    }
    throw "The published checksum file lists no $($Digits * 4)-bit digest for $FileName."
}

function Assert-DownloadUrl([string]$Url) {
    if ($Url -match '^https://') { return }
    if ($AllowLoopbackHttp -and $Url -match '^http://(127\.0\.0\.1|localhost)(:\d+)?/') { return }
    throw "Refusing to download $Url over anything but HTTPS."
}

trap {
    [Console]::Error.WriteLine('update-payload-digests: ' + $_.Exception.Message)
    exit 1
}

$catalogPath = (Resolve-Path -LiteralPath $Catalog).Path
$text = [IO.File]::ReadAllText($catalogPath)
$entries = ConvertFrom-Json -InputObject $text -AsHashtable
$work = Join-Path ([IO.Path]::GetTempPath()) ('payload-digests-' + [guid]::NewGuid().ToString('N'))
New-Item -ItemType Directory -Path $work | Out-Null
$digests = [ordered]@{}
try {
    foreach ($kind in $entries.Keys) {
        $version = $entries[$kind]['version']
        foreach ($architecture in @($entries[$kind].Keys | Where-Object { $_ -ne 'version' })) {
            $entry = $entries[$kind][$architecture]
            $url = $entry['url']
            $fileName = $url.Substring($url.LastIndexOf('/') + 1)
            $digits = switch ($entry['algorithm']) { 'SHA256' { 64 } 'SHA512' { 128 } default { throw "$kind $architecture has no known algorithm." } }
            $checksumUrl = Get-ChecksumUrl $kind $version $url
            Assert-DownloadUrl $url
            Assert-DownloadUrl $checksumUrl
            Write-Host "$kind $architecture`: $fileName"
            $published = Find-PublishedDigest ([string](Invoke-WebRequest -Uri $checksumUrl -UseBasicParsing).Content) $fileName $digits
            $archive = Join-Path $work $fileName
            Invoke-WebRequest -Uri $url -UseBasicParsing -OutFile $archive
            $actual = (Get-FileHash -LiteralPath $archive -Algorithm $entry['algorithm']).Hash.ToLowerInvariant()
            if ($actual -ne $published) { throw "$fileName does not match the digest its vendor published." }
            $digests[$url] = $actual
        }
    }
}
finally {
    Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
}

# Each architecture entry stands on one line of the catalog: replace the hash on the line of its url.
$lines = $text.Split("`n")
foreach ($url in $digests.Keys) {
    $marker = '"url": "' + $url + '"'
    $index = [array]::FindIndex($lines, [Predicate[string]] { param($line) $line.Contains($marker) })
    if ($index -lt 0) { throw "The catalog line of $url is not in the expected layout." }
    $lines[$index] = $lines[$index] -replace '"hash": "[^"]*"', ('"hash": "' + $digests[$url] + '"')
}
$temporary = $catalogPath + '.new'
[IO.File]::WriteAllText($temporary, ($lines -join "`n"), [Text.UTF8Encoding]::new($false))
[IO.File]::Move($temporary, $catalogPath, $true)
Write-Host "Recorded $($digests.Count) digests in $catalogPath."
