#include "elevation.hpp"

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <string>

#include "elevation_arguments.hpp"
#include "handle.hpp"
#include "os_error.hpp"
#include "process.hpp"
#include "shell_execute_error.hpp"
#include "text.hpp"

namespace setup {

namespace {

std::wstring relaunch_marker_name(DWORD process_id) {
    return L"Local\\BrindlewaveSetupRelaunch-" + std::to_wstring(process_id);
}

DWORD parent_process_id() {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    DWORD self = GetCurrentProcessId(), parent = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    return parent;
}

}  // namespace

bool is_elevated() {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
    TOKEN_ELEVATION elevation{};
    DWORD returned = 0;
    BOOL queried = GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &returned);
    return queried && elevation.TokenIsElevated != 0;
}

bool started_by_relaunch() {
    DWORD parent = parent_process_id();
    if (parent == 0) return false;
    UniqueHandle marker(OpenEventW(SYNCHRONIZE, FALSE, relaunch_marker_name(parent).c_str()));
    if (marker) return true;
    return GetLastError() == ERROR_ACCESS_DENIED;  // present, only not ours to open
}

std::expected<int, Failure> relaunch_elevated() {
    auto path = own_executable_path();
    if (!path) return std::unexpected(path.error());
    auto arguments = process_arguments();
    if (!arguments) return std::unexpected(arguments.error());  // relaunching without them would install
    auto parameters = elevation_parameters(*arguments);
    if (!parameters) return std::unexpected(parameters.error());
    std::wstring parameter_text = wide(*parameters);

    // Held while the elevated instance runs; a marker that cannot be made only weakens the guard.
    UniqueHandle marker(CreateEventW(nullptr, TRUE, FALSE, relaunch_marker_name(GetCurrentProcessId()).c_str()));

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = path->c_str();
    info.lpParameters = parameter_text.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
        DWORD code = shell_execute_error(GetLastError(), reinterpret_cast<std::intptr_t>(info.hInstApp));
        return std::unexpected(os_error(code).with_context("Windows did not elevate setup"));
    }
    DWORD exit_code = 1;
    UniqueHandle elevated(info.hProcess);
    if (elevated) {
        WaitForSingleObject(elevated.get(), INFINITE);
        if (!GetExitCodeProcess(elevated.get(), &exit_code)) exit_code = 1;
    }
    return static_cast<int>(exit_code);
}

}  // namespace setup
