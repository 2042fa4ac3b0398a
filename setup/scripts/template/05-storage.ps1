# § Storage: protected folders, private files, deletion and the installation state.

$protectedFolderSddl = 'D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
$administratorsSid = 'S-1-5-32-544'

# Makes sure the folder exists, owned by Administrators, with full access for SYSTEM and
# Administrators only, nothing inherited. A link anywhere on the path could redirect the private
# files elsewhere, so the whole existing path is checked before anything is created.
function Protect-Directory([string]$Path) {
    $current = $Path
    while ($current) {
        if (Test-Path -LiteralPath $current) {
            $item = Get-Item -LiteralPath $current -Force
            if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) {
                throw 'Setup paths must not contain junctions or symbolic links.'
            }
        }
        $parent = Split-Path -Parent $current
        if (-not $parent -or $parent -eq $current) {
            break
        }
        $current = $parent
    }
    New-Item -ItemType Directory -Force -Path $Path | Out-Null
    $security = New-Object Security.AccessControl.DirectorySecurity
    $security.SetSecurityDescriptorSddlForm($protectedFolderSddl)
    $security.SetOwner((New-Object Security.Principal.SecurityIdentifier($administratorsSid)))
    Set-Acl -LiteralPath $Path -AclObject $security
}

# Puts a finished file in place of the target. Where the target exists it is swapped in one step
# (Move-Item -Force would delete it first, and a crash in between would lose it).
function Move-IntoPlace([string]$Source, [string]$Target) {
    if (Test-Path -LiteralPath $Target -PathType Leaf) {
        # [NullString]: a plain $null would reach .NET as an empty backup file name.
        [IO.File]::Replace($Source, $Target, [NullString]::Value)
    }
    else {
        Move-Item -LiteralPath $Source -Destination $Target
    }
}

# Writes the whole file at once: a reader sees the old content or the new, never a part.
function Write-Private([string]$Path, [string]$Text) {
    $temporary = $Path + '.' + [Guid]::NewGuid().ToString('N') + '.new'
    [IO.File]::WriteAllText($temporary, $Text, (New-Object Text.UTF8Encoding($false)))
    Move-IntoPlace $temporary $Path
}

# Deletes a file, or a folder with everything in it. A junction or symbolic link is removed as a
# link and never entered: Windows PowerShell 5.1's Remove-Item -Recurse follows links and deletes
# what they point to, which may lie outside every folder this setup owns.
function Remove-Tree([string]$Path) {
    $item = Get-Item -LiteralPath $Path -Force
    if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) {
        # Not recursive: removes the link itself, whatever it points to.
        $item.Delete()
        return
    }
    if ($item.PSIsContainer) {
        foreach ($child in @(Get-ChildItem -LiteralPath $Path -Force)) {
            Remove-Tree $child.FullName
        }
    }
    Remove-Item -LiteralPath $Path -Force
}

function Read-State {
    if (-not (Test-Path -LiteralPath $statePath -PathType Leaf)) {
        return $null
    }
    $state = Get-Content -LiteralPath $statePath -Raw -Encoding UTF8 | ConvertFrom-Json
    if ($null -ne $state.PSObject.Properties['token']) {
        $Script:Secrets.Add([string]$state.token)
    }
    return $state
}

function Save-State($Value) {
    Write-Private $statePath (ConvertTo-Json -InputObject $Value -Depth 8 -Compress)
}

function Get-MemberText($Object, [string]$Name) {
    if ($null -eq $Object -or $null -eq $Object.PSObject.Properties[$Name] -or $null -eq $Object.$Name) {
        return ''
    }
    return [string]$Object.$Name
}

function Remove-IgnoringErrors([string]$Path) {
    try {
        if ($Path.StartsWith('HKLM:')) {
            Remove-Item -LiteralPath $Path -Recurse -Force -ErrorAction SilentlyContinue
        }
        elseif (Test-Path -LiteralPath $Path) {
            Remove-Tree $Path
        }
    }
    catch {
        # Ignored by design: callers remove leftovers that nothing uses, and a file in use now
        # must not fail a run whose real work is done.
    }
}

