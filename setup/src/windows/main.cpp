// Entry point of setup.exe.
#include <windows.h>

#include <string>

#include "installer/profile.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc >= 2 && std::wstring(argv[1]) == L"--version") {
        std::string text = "Brindlewave Setup " BW_VERSION " (" + std::string(installer::agent_kind_label(installer::AgentKind::Telegraf)) + ")\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    LocalFree(argv);
    return 0;
}
