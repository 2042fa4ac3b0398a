# § Setup lock: one run per kind at a time.

# Opens or creates the setup lock, null when another account's run holds it and its access rules
# shut this run out. A lock created by a run as SYSTEM (the activation task) would otherwise have
# SYSTEM's default access rules and deny an administrator's run, so it grants both full access.
$setupLockSddl = 'D:(A;;GA;;;SY)(A;;GA;;;BA)'

# Any user can create a named mutex, also in the Global namespace, before setup does. A lock that
# this run did not create must belong to SYSTEM, Administrators or this run's account (every setup
# run creates it as one of them); one that another account created and holds is refused with its
# owner named, rather than reported as a setup run for ever.
function New-SetupLock([string]$Name) {
    $security = New-Object Security.AccessControl.MutexSecurity
    $security.SetSecurityDescriptorSddlForm($setupLockSddl)
    # Owned by Administrators whoever creates it (an administrator or SYSTEM, both may name that group).
    $security.SetOwner((New-Object Security.Principal.SecurityIdentifier($administratorsSid)))
    $createdNew = $false
    try {
        try {
            $mutex = New-Object Threading.Mutex($false, $Name, [ref]$createdNew, $security)
        }
        catch [Management.Automation.MethodException] {
            # PowerShell 7's .NET has no Mutex constructor that takes access rules; MutexAcl does.
            $mutexAcl = 'System.Threading.MutexAcl' -as [type]
            if ($null -eq $mutexAcl) { throw }
            $mutex = $mutexAcl::Create($false, $Name, [ref]$createdNew, $security)
        }
    }
    catch {
        if ($_.Exception.GetBaseException() -is [UnauthorizedAccessException]) {
            return $null
        }
        throw
    }
    if (-not $createdNew) {
        $owner = Get-SetupLockOwner $mutex $Name
        if (-not (Test-TrustedOwner $owner)) {
            $mutex.Dispose()
            throw ('The setup lock ' + $Name + ' is held by ' + (Get-AccountText $owner) + ', not by a setup run as SYSTEM or an administrator. Sign that account out or restart Windows, then run setup again.')
        }
    }
    return $mutex
}

# The owner's SID of an open lock. .NET Framework reads a mutex's access rules with its own
# GetAccessControl; .NET moved that call to ThreadingAclExtensions.
function Get-SetupLockOwner($Mutex, [string]$Name) {
    $extensions = 'System.Threading.ThreadingAclExtensions' -as [type]
    $rules = if ($null -ne $extensions) { $extensions::GetAccessControl($Mutex) } else { $Mutex.GetAccessControl() }
    return [string]$rules.GetOwner([Security.Principal.SecurityIdentifier]).Value
}

# Takes the setup lock without waiting. A previous holder that ended without releasing it (a crash,
# a killed process) leaves it abandoned; the lock is then ours all the same.
function Enter-SetupLock($Mutex) {
    try {
        return [bool]$Mutex.WaitOne(0)
    }
    catch [Threading.AbandonedMutexException] {
        return $true
    }
}

