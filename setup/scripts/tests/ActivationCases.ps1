# Shared by the activation suites: an installed Telegraf on a fake machine and the activate request.
# Dot-sourced inside BeforeAll.

Import-Module (Join-Path $PSScriptRoot 'Harness.psm1') -Force
Import-Module (Join-Path $PSScriptRoot 'ListenerStandIn.psm1') -Force
$retryLine = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
$runningLine = 'The service is running. Confirm its heartbeat in Fleet > Agents.'
$agentToken = 'bwt_ActivationAgentToken-0123'
$configPath = '/agent/v1/telegraf/config'

function New-Machine { New-TestMachine (Join-Path $TestDrive ([guid]::NewGuid().ToString('N'))) }

# An installed Telegraf: its state, its service and its activation task.
# -Without: members left out of the saved state.
function New-InstalledMachine([string]$ListenerUrl, [string]$Status, [string]$StartBehaviour = 'Running', [switch]$NoState, [switch]$NoService, [string[]]$Without = @()) {
    $machine = New-Machine
    Add-TestSecret $machine $agentToken
    $dataDir = Join-Path $machine.ProgramData 'Brindlewave/telegraf'
    New-Item -ItemType Directory -Force -Path $dataDir | Out-Null
    if (-not $NoState) {
        $state = [ordered]@{ token = $agentToken; instance_id = 'i-1'; config_url = $ListenerUrl + $configPath
            agent_url = $ListenerUrl; mode = 'enroll'; user_agent = 'Telegraf/1.40.2' }
        foreach ($name in $Without) { $state.Remove($name) }
        [IO.File]::WriteAllText((Join-Path $dataDir 'installation.json'), (ConvertTo-Json $state -Compress))
    }
    Use-FakeMachine $machine {
        param($m)
        if (-not $NoService) {
            Add-FakeService $m 'brindlewave-telegraf' '"C:\Program Files\Brindlewave\telegraf\1.40.2\telegraf.exe" --service-name brindlewave-telegraf'
            $m.services['brindlewave-telegraf'].status = $Status
            $m.services['brindlewave-telegraf'].startBehaviour = $StartBehaviour
        }
        $m.tasks['brindlewave-telegraf-activation'] = [ordered]@{ name = 'Brindlewave-telegraf-activation' }
    } | Out-Null
    $machine
}

function Invoke-Activate($Machine, [string]$Script = (Get-RenderedSetupScript)) {
    Invoke-SetupScript $Machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) -Script $Script
}
