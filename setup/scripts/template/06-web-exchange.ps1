# § Web exchange: requests to the server's agent listener and for the upstream archives.

# Seconds on a monotonic clock: the time limits of web requests are measured on it.
function Get-ClockSeconds {
    return [Diagnostics.Stopwatch]::GetTimestamp() / [Diagnostics.Stopwatch]::Frequency
}

function New-TimeoutFailure {
    return (New-Object Net.WebException('The operation has timed out.', [Net.WebExceptionStatus]::Timeout))
}

# One web request whose whole exchange, body included, ends within $TimeoutSeconds. It goes to .NET
# directly because Windows PowerShell 5.1's web cmdlets bound only the wait for the headers, keep
# the body of a failed request only when its length is known and then strip every <...> from it,
# and decode an answer without a charset as ISO-8859-1. Returns the status and the raw body bytes
# of any answer (Failure: the request's message when the status is an error), or writes the body
# of a success to $OutFile. A request without a whole answer (no connection, time-out) throws a
# WebException. Headers: Accept, Content-Type and User-Agent are set through their own members.
function Invoke-WebExchange([string]$Method, [string]$Uri, [hashtable]$Headers, [byte[]]$Body, [int]$TimeoutSeconds, [string]$OutFile) {
    $deadline = (Get-ClockSeconds) + $TimeoutSeconds
    $request = [Net.WebRequest]::Create($Uri)
    $request.Method = $Method
    $request.Timeout = $TimeoutSeconds * 1000
    $request.ReadWriteTimeout = $TimeoutSeconds * 1000
    foreach ($name in $Headers.Keys) {
        switch ($name) {
            'Accept' { $request.Accept = $Headers[$name] }
            'Content-Type' { $request.ContentType = $Headers[$name] }
            'User-Agent' { $request.UserAgent = $Headers[$name] }
            default { $request.Headers[$name] = $Headers[$name] }
        }
    }
    # A read that stalls ends at the limit too: a timer thread aborts the request (no script runs there).
    $timer = New-Object Threading.CancellationTokenSource
    $timer.CancelAfter([TimeSpan]::FromSeconds($TimeoutSeconds))
    $abort = $timer.Token.Register([Delegate]::CreateDelegate([Action], $request, 'Abort'))
    $response = $null
    $content = $null
    # An answer read into memory; a list rather than the in-memory stream type, whose name Windows
    # PowerShell 5.1 flags as suspicious in the script's warning event.
    $received = $null
    try {
        if ($null -ne $Body) {
            $request.ContentLength = $Body.Length
            $upload = $request.GetRequestStream()
            try { $upload.Write($Body, 0, $Body.Length) } finally { $upload.Dispose() }
        }
        $failure = $null
        try {
            $response = $request.GetResponse()
        }
        catch [Net.WebException] {
            if ($null -eq $_.Exception.Response) {
                throw
            }
            $response = $_.Exception.Response
            $failure = $_.Exception.Message
        }
        $status = [int]$response.StatusCode
        if ($OutFile -and $null -eq $failure) {
            $content = New-Object IO.FileStream($OutFile, [IO.FileMode]::Create)
        }
        else {
            $received = New-Object 'System.Collections.Generic.List[byte]'
        }
        $source = $response.GetResponseStream()
        $buffer = New-Object byte[] 65536
        while ($true) {
            if ((Get-ClockSeconds) -gt $deadline) {
                throw (New-TimeoutFailure)
            }
            $read = $source.Read($buffer, 0, $buffer.Length)
            if ($read -eq 0) {
                break
            }
            if ($null -ne $content) {
                $content.Write($buffer, 0, $read)
            }
            else {
                $received.AddRange((New-Object 'System.ArraySegment[byte]'($buffer, 0, $read)))
            }
        }
        if ((Get-ClockSeconds) -gt $deadline) {
            throw (New-TimeoutFailure)
        }
        # Assigned, not the output of an if: an empty array would become null on the way.
        $bytes = [byte[]]@()
        if ($null -ne $received) {
            $bytes = $received.ToArray()
        }
        return [pscustomobject]@{ Status = $status; Body = $bytes; Failure = $failure }
    }
    catch {
        if ($timer.IsCancellationRequested) {
            throw (New-TimeoutFailure)
        }
        if ($_.Exception.GetBaseException() -is [IO.IOException]) {
            # A connection that breaks off mid-answer: the request failed like any other.
            throw (New-Object Net.WebException($_.Exception.GetBaseException().Message, $_.Exception))
        }
        throw
    }
    finally {
        if ($null -ne $content) { $content.Dispose() }
        if ($null -ne $response) { $response.Close() }
        $abort.Dispose()
        $timer.Dispose()
    }
}

# JSON is UTF-8 (RFC 8259), whatever the answer's headers say; null for a body that is no JSON.
function ConvertFrom-JsonBody([byte[]]$Bytes) {
    $text = (New-Object Text.UTF8Encoding($false)).GetString($Bytes)
    try {
        return (ConvertFrom-JsonText $text)
    }
    catch {
        # Not JSON: the caller treats it as an answer without the members it needs.
        return $null
    }
}

