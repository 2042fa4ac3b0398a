#include "service_main.hpp"

#include <windows.h>

#include "agent_files.hpp"
#include "console.hpp"
#include "os_error.hpp"
#include "runner_command.hpp"
#include "text.hpp"

namespace setup::runner {

namespace {

// The service manager's callbacks take no context of ours beyond these.
SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_requested = nullptr;

void report(DWORD state, DWORD exit_code = NO_ERROR) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_code;
    status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 10'000 : 0;
    SetServiceStatus(status_handle, &status);
}

DWORD WINAPI handle_control(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING);
            SetEvent(stop_requested);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, LPWSTR*) {
    status_handle = RegisterServiceCtrlHandlerExW(wide(service_name).c_str(), handle_control, nullptr);
    if (!status_handle) return;
    report(SERVICE_START_PENDING);
    stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop_requested) {
        report(SERVICE_STOPPED, GetLastError());
        return;
    }
    auto enrollment = load_enrollment();
    if (enrollment && *enrollment)
        append_log("service started for " + (*enrollment)->server_url + " as instance " + (*enrollment)->instance_id);
    else
        append_log("service started without an enrollment");
    report(SERVICE_RUNNING);
    // The server's browser and desktop tests are not run by this build: the service idles.
    WaitForSingleObject(stop_requested, INFINITE);
    append_log("service stopped");
    report(SERVICE_STOPPED);
}

}  // namespace

int run_service() {
    std::wstring name = wide(service_name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        print_error("brindlewave-agent: " +
                    last_os_error().with_context("the service command is for the service manager").report_text() + "\n");
        return 1;
    }
    return 0;
}

}  // namespace setup::runner
