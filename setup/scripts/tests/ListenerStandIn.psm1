# A stand-in for the Brindlewave server's agent listener on 127.0.0.1. It records every request and
# answers with the first matching answer a test queued (404 with an empty body when none matches).

Set-StrictMode -Version Latest

function Get-FreeLoopbackPort {
    $probe = [Net.Sockets.TcpListener]::new([Net.IPAddress]::Loopback, 0)
    $probe.Start()
    try { ([Net.IPEndPoint]$probe.LocalEndpoint).Port } finally { $probe.Stop() }
}

# The request loop, run on its own runspace. A slow answer waits on the stop signal, so stopping
# the stand-in never waits for a delay to run out.
$script:ServeLoop = {
    param($Http, $Shared)
    while ($true) {
        try { $context = $Http.GetContext() } catch { break }
        try {
            $request = $context.Request
            $reader = [IO.StreamReader]::new($request.InputStream, [Text.UTF8Encoding]::new($false))
            $body = $reader.ReadToEnd()
            $headers = @{}
            foreach ($name in $request.Headers.AllKeys) { $headers[$name] = $request.Headers[$name] }
            [void]$Shared.Requests.Add([pscustomobject]@{ Method = $request.HttpMethod; Path = $request.RawUrl; Headers = $headers; Body = $body })

            $answer = $null
            [Threading.Monitor]::Enter($Shared.Answers.SyncRoot)
            try {
                foreach ($candidate in $Shared.Answers) {
                    $pathOnly = $request.RawUrl.Split('?')[0]
                    if ($candidate.Method -ne $request.HttpMethod) { continue }
                    if ($candidate.Path -ne $request.RawUrl -and $candidate.Path -ne $pathOnly) { continue }
                    if ($candidate.Remaining -eq 0) { continue }
                    if ($candidate.Remaining -gt 0) { $candidate.Remaining-- }
                    $answer = $candidate
                    break
                }
            }
            finally { [Threading.Monitor]::Exit($Shared.Answers.SyncRoot) }

            if ($null -ne $answer -and $answer.DelayMilliseconds -gt 0) {
                if ($Shared.Stop.WaitOne($answer.DelayMilliseconds)) { $context.Response.Abort(); continue }
            }
            $response = $context.Response
            $response.StatusCode = $(if ($null -ne $answer) { $answer.Status } else { 404 })
            $bytes = [byte[]]@()
            if ($null -ne $answer -and $null -ne $answer.BodyBytes) {
                $response.ContentType = $answer.ContentType
                $bytes = $answer.BodyBytes
            }
            elseif ($null -ne $answer -and $null -ne $answer.Body) {
                $response.ContentType = $answer.ContentType
                $bytes = [Text.UTF8Encoding]::new($false).GetBytes($answer.Body)
            }
            if ($null -ne $answer -and $answer.Chunked) { $response.SendChunked = $true } else { $response.ContentLength64 = $bytes.Length }
            if ($null -ne $answer -and $answer.TrickleSeconds -gt 0) {
                # Ten pieces; before each, the fake machine's clock moves on by a tenth of the trickle.
                for ($piece = 1; $piece -le 10; $piece++) {
                    $from = [int][Math]::Floor($bytes.Length * ($piece - 1) / 10)
                    $to = [int][Math]::Floor($bytes.Length * $piece / 10)
                    $moved = $answer.Clock + '.new'
                    [IO.File]::WriteAllText($moved, ($answer.TrickleSeconds * $piece / 10).ToString([Globalization.CultureInfo]::InvariantCulture))
                    [IO.File]::Move($moved, $answer.Clock, $true)
                    $response.OutputStream.Write($bytes, $from, $to - $from)
                    $response.OutputStream.Flush()
                }
            }
            else {
                $response.OutputStream.Write($bytes, 0, $bytes.Length)
            }
            $response.Close()
        }
        catch {
            [void]$Shared.Faults.Add([string]$_)
            try { $context.Response.Abort() } catch { }
        }
    }
}

function Start-ListenerStandIn {
    $shared = [hashtable]::Synchronized(@{
            Requests = [Collections.ArrayList]::Synchronized([Collections.ArrayList]::new())
            Answers = [Collections.ArrayList]::Synchronized([Collections.ArrayList]::new())
            Faults = [Collections.ArrayList]::Synchronized([Collections.ArrayList]::new())
            Stop = [Threading.ManualResetEvent]::new($false)
        })
    $http = $null
    for ($attempt = 0; $null -eq $http; $attempt++) {
        $port = Get-FreeLoopbackPort
        $candidate = [Net.HttpListener]::new()
        $candidate.Prefixes.Add("http://127.0.0.1:$port/")
        try { $candidate.Start(); $http = $candidate }
        catch { if ($attempt -ge 5) { throw } }
    }
    $runspace = [runspacefactory]::CreateRunspace()
    $runspace.Open()
    $shell = [powershell]::Create()
    $shell.Runspace = $runspace
    [void]$shell.AddScript($script:ServeLoop).AddArgument($http).AddArgument($shared)
    $handle = $shell.BeginInvoke()
    [pscustomobject]@{
        Url = "http://127.0.0.1:$port"; Port = $port
        Shared = $shared; Http = $http; Shell = $shell; Runspace = $runspace; Handle = $handle
    }
}

# Queues an answer for Method and Path (with or without its query). -Times: how many requests it
# answers, 0 for every request. Earlier answers are used first. -BodyBytes: a binary body (archives).
# -Chunked: a body without Content-Length. -TrickleSeconds with -Clock (a fake machine's clock file):
# the body goes out in ten pieces while the machine's clock moves on by that many seconds.
function Add-ListenerAnswer {
    param([Parameter(Mandatory)]$Listener, [string]$Method = 'GET', [Parameter(Mandatory)][string]$Path,
        [int]$Status = 200, [string]$Body, [string]$ContentType = 'application/json',
        [int]$DelayMilliseconds = 0, [int]$Times = 0, [byte[]]$BodyBytes, [switch]$Chunked, [int]$TrickleSeconds = 0, [string]$Clock)
    [void]$Listener.Shared.Answers.Add([pscustomobject]@{
            Method = $Method.ToUpperInvariant(); Path = $Path; Status = $Status
            Body = $(if ($PSBoundParameters.ContainsKey('Body')) { $Body } else { $null }); ContentType = $ContentType
            BodyBytes = $(if ($PSBoundParameters.ContainsKey('BodyBytes')) { $BodyBytes } else { $null })
            DelayMilliseconds = $DelayMilliseconds; Remaining = $(if ($Times -gt 0) { $Times } else { -1 })
            Chunked = [bool]$Chunked; TrickleSeconds = $TrickleSeconds; Clock = $Clock
        })
}

# A JSON problem document as the server writes it with an error status.
function New-ProblemDocument([string]$Code, [string]$Detail) {
    $document = [ordered]@{ code = $Code }
    if ($PSBoundParameters.ContainsKey('Detail')) { $document.detail = $Detail }
    ConvertTo-Json -InputObject $document -Compress
}

function Get-ListenerRequests($Listener) { @($Listener.Shared.Requests.ToArray()) }

function Stop-ListenerStandIn($Listener) {
    [void]$Listener.Shared.Stop.Set()
    $Listener.Http.Stop()
    $Listener.Http.Close()
    [void]$Listener.Handle.AsyncWaitHandle.WaitOne(10000)
    $Listener.Shell.Dispose()
    $Listener.Runspace.Dispose()
    if ($Listener.Shared.Faults.Count -gt 0) { throw "The listener stand-in failed: $($Listener.Shared.Faults -join '; ')" }
}

Export-ModuleMember -Function Start-ListenerStandIn, Add-ListenerAnswer, New-ProblemDocument, Get-ListenerRequests, Stop-ListenerStandIn
