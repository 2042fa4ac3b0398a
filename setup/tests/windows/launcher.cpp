// bw-launch.exe [--limited] [--hidden-station] [--move-after-start TO [--replace-with FROM]] EXITFILE PROGRAM [ARGS...]
//
// Test helper for programs run under Wine, whose Unix exit status keeps only the low 8 bits of a
// Windows exit code. Starts PROGRAM with ARGS (quoted by the Windows rules), handing it this
// process's standard handles, waits for it and writes its full 32-bit exit code to EXITFILE in
// decimal (read as unsigned, e.g. 4294967295 for -1).
//
// --limited starts PROGRAM with the linked (limited, not elevated) token of this process's token,
// the way a standard user's double-click would; processes started from Unix are elevated under
// Wine.
//
// --hidden-station starts PROGRAM on the desktop of a new window station, which is not visible: as
// in a service session or a task running as SYSTEM, no person can see or answer its windows.
//
// --move-after-start TO moves PROGRAM's file to TO once the process exists and before it runs (it
// is created suspended): the running program's own path then names no file, as when an installer
// is moved or deleted while it runs. --replace-with then copies FROM to PROGRAM's path before it
// runs: the path names another file than the one running, as when someone swaps an installer.
//
// Exit status of bw-launch itself: 0 when EXITFILE was written; 120 usage error; 121 the program
// could not be started (the reason on standard error); 122 EXITFILE could not be written.
#include <windows.h>

#include <optional>
#include <string>

namespace {

void print_error(const std::wstring& what) {
    std::string text = "bw-launch: ";
    for (wchar_t c : what) text += c < 0x80 ? static_cast<char>(c) : '?';
    text += " (os error " + std::to_string(GetLastError()) + ")\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring quote(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// A new window station (never visible: only WinSta0 is) with one desktop, named for this process;
// both stay open while the program runs. The name to give STARTUPINFO, or none on failure.
std::optional<std::wstring> hidden_desktop() {
    std::wstring station_name = L"BrindlewaveHidden" + std::to_wstring(GetCurrentProcessId());
    HWINSTA own = GetProcessWindowStation();
    HWINSTA station = CreateWindowStationW(station_name.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
    if (!station || !SetProcessWindowStation(station)) return std::nullopt;
    // A desktop is made on the process's window station.
    HDESK desktop = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(own);
    if (!desktop) return std::nullopt;
    return station_name + L"\\Default";
}

HANDLE limited_token() {
    HANDLE own = nullptr, primary = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &own)) return nullptr;
    TOKEN_LINKED_TOKEN linked{};
    DWORD length = 0;
    if (GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &length)) {
        DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary);
        CloseHandle(linked.LinkedToken);
    }
    CloseHandle(own);
    return primary;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int first = 1;
    bool limited = argc > first && std::wstring(argv[first]) == L"--limited";
    if (limited) ++first;
    bool hidden = argc > first && std::wstring(argv[first]) == L"--hidden-station";
    if (hidden) ++first;
    std::wstring move_to, replace_with;
    if (argc > first + 1 && std::wstring(argv[first]) == L"--move-after-start") {
        move_to = argv[first + 1];
        first += 2;
        if (argc > first + 1 && std::wstring(argv[first]) == L"--replace-with") {
            replace_with = argv[first + 1];
            first += 2;
        }
    }
    if (argc - first < 2) {
        print_error(L"usage: bw-launch.exe [--limited] [--hidden-station] [--move-after-start TO [--replace-with FROM]] EXITFILE PROGRAM [ARGS...]");
        return 120;
    }
    std::wstring exit_file = argv[first];
    std::wstring command_line;
    for (int i = first + 1; i < argc; ++i) command_line += (i > first + 1 ? L" " : L"") + quote(argv[i]);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring desktop;
    if (hidden) {
        auto made = hidden_desktop();
        if (!made) {
            print_error(L"cannot make a hidden window station");
            return 121;
        }
        desktop = *made;
        startup.lpDesktop = desktop.data();
    }
    PROCESS_INFORMATION process{};
    BOOL started = FALSE;
    DWORD creation = move_to.empty() ? 0 : CREATE_SUSPENDED;
    if (limited) {
        HANDLE token = limited_token();
        if (!token) {
            print_error(L"no linked token");
            return 121;
        }
        started = CreateProcessAsUserW(token, argv[first + 1], command_line.data(), nullptr, nullptr, TRUE, creation,
                                       nullptr, nullptr, &startup, &process);
        CloseHandle(token);
    } else {
        started = CreateProcessW(argv[first + 1], command_line.data(), nullptr, nullptr, TRUE, creation, nullptr,
                                 nullptr, &startup, &process);
    }
    if (!started) {
        print_error(L"cannot start " + std::wstring(argv[first + 1]));
        return 121;
    }
    if (!move_to.empty()) {
        if (!MoveFileExW(argv[first + 1], move_to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            print_error(L"cannot move " + std::wstring(argv[first + 1]));
            TerminateProcess(process.hProcess, 121);
            return 121;
        }
        if (!replace_with.empty() && !CopyFileW(replace_with.c_str(), argv[first + 1], FALSE)) {
            print_error(L"cannot replace " + std::wstring(argv[first + 1]));
            TerminateProcess(process.hProcess, 121);
            return 121;
        }
        ResumeThread(process.hThread);
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);

    std::string text = std::to_string(code) + "\n";
    HANDLE file = CreateFileW(exit_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE) {
        print_error(L"cannot write " + exit_file);
        return 122;
    }
    BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return ok ? 0 : 122;
}
