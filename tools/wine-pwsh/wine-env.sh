# Sourced: the environment of every Wine process in the Windows-side suite's prefix. mscoree stays
# enabled (IL-only DLLs load through it); W^X off, or pwsh dies in the CLR (0x80131506) under Wine.
export WINEDEBUG=-all WINEDLLOVERRIDES="mshtml=" DOTNET_EnableWriteXorExecute=0
export POWERSHELL_TELEMETRY_OPTOUT=1 POWERSHELL_UPDATECHECK=Off NO_COLOR=1 DOTNET_CLI_TELEMETRY_OPTOUT=1
