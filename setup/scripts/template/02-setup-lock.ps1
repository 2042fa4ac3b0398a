# § Setup lock: one run per kind at a time.

# Opens or creates the setup lock, null when another account's run holds it and its access rules
# shut this run out. A lock created by a run as SYSTEM (the activation task) would otherwise have
# SYSTEM's default access rules and deny an administrator's run, so it grants both full access.
$setupLockSddl = 'D:(A;;GA;;;SY)(A;;GA;;;BA)'

function New-SetupLock([string]$Name) {
    $security = New-Object Security.AccessControl.MutexSecurity
    $security.SetSecurityDescriptorSddlForm($setupLockSddl)
    $createdNew = $false
    try {
        try {
            return (New-Object Threading.Mutex($false, $Name, [ref]$createdNew, $security))
        }
        catch [Management.Automation.MethodException] {
            # PowerShell 7's .NET has no Mutex constructor that takes access rules; MutexAcl does.
            $mutexAcl = 'System.Threading.MutexAcl' -as [type]
            if ($null -eq $mutexAcl) { throw }
            return $mutexAcl::Create($false, $Name, [ref]$createdNew, $security)
        }
    }
    catch {
        if ($_.Exception.GetBaseException() -is [UnauthorizedAccessException]) {
            return $null
        }
        throw
    }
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

