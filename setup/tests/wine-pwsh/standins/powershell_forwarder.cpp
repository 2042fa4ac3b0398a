// Stand-in for Windows PowerShell's powershell.exe in the Wine prefix: starts PowerShell 7 for
// Windows (C:\pwsh\pwsh.exe) with this process's own arguments, unchanged, and its standard
// handles and console, waits for it and ends with its exit code.
#include <windows.h>

#include <string>

int wmain() {
    std::wstring line = GetCommandLineW();
    // The arguments after the program name, as Windows splits off the first token.
    std::size_t rest = 0;
    if (!line.empty() && line[0] == L'"') {
        rest = line.find(L'"', 1);
        rest = rest == std::wstring::npos ? line.size() : rest + 1;
    } else {
        rest = line.find_first_of(L" \t");
        if (rest == std::wstring::npos) rest = line.size();
    }
    std::wstring command = L"\"C:\\pwsh\\pwsh.exe\"" + line.substr(rest);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) return 121;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}
