param($inputData)
# Stand-in for the setup script until this build carries the real one: it holds the build's
# placeholders and refuses every action.
$catalog = '__PAYLOADS__'
Write-Output "Setup failed: this build of setup (__VERSION__, __ARCH__, __TARGET_ARCH__) carries no setup script."
exit 1
