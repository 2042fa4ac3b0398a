// bw-test-service.exe MODE PIDFILE: a service program for the Wine tests of the watchdog.
//
//   running  reports "Running" and stops when asked
//   pending  reports "Start Pending" and nothing more, as Vector does while its first configuration
//            fetch fails; it ends by itself after ten minutes, so a test that could not clean up
//            leaves nothing behind for long
//
// Once its status is reported it writes its process id to PIDFILE (written beside and renamed, so
// a reader never sees a part), for the test to wait for and to end the process by.
#include <windows.h>

#include <string>

namespace {

std::wstring mode, pid_file;
SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_requested = nullptr;

void report(DWORD state, DWORD accepted) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWaitHint = state == SERVICE_START_PENDING ? 30'000 : 0;
    SetServiceStatus(status_handle, &status);
}

void write_pid_file() {
    std::string pid = std::to_string(GetCurrentProcessId());
    std::wstring staged = pid_file + L".new";
    HANDLE file = CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(staged.c_str(), pid_file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

DWORD WINAPI on_control(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP) {
        report(SERVICE_STOP_PENDING, 0);
        SetEvent(stop_requested);
    }
    return NO_ERROR;
}

void WINAPI service_main(DWORD, wchar_t**) {
    status_handle = RegisterServiceCtrlHandlerExW(L"", on_control, nullptr);
    if (!status_handle) return;
    stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool pending = mode == L"pending";
    report(pending ? SERVICE_START_PENDING : SERVICE_RUNNING, pending ? 0 : SERVICE_ACCEPT_STOP);
    write_pid_file();
    WaitForSingleObject(stop_requested, pending ? 10 * 60 * 1000 : INFINITE);
    report(SERVICE_STOPPED, 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 120;
    mode = argv[1];
    pid_file = argv[2];
    wchar_t no_name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{no_name, service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 121;
}
