#pragma once
// The service side of the upstream stand-ins: a Windows service program that runs only under the
// service control manager, stops on SERVICE_CONTROL_STOP, and either reports RUNNING (as Telegraf
// and Alloy do once started) or stays START_PENDING until stopped (as Vector does while its first
// configuration fetch fails). Each step goes to the stand-in log, C:\winrun\standin.log.
#include <windows.h>

#include <cstdio>
#include <string>

namespace standin {

inline void log_line(const std::string& text) {
    FILE* file = std::fopen("C:\\winrun\\standin.log", "a");
    if (!file) return;
    std::fprintf(file, "pid=%lu %s\n", GetCurrentProcessId(), text.c_str());
    std::fclose(file);
}

enum class StartReport { Running, StayStartPending };

namespace detail {
inline SERVICE_STATUS_HANDLE handle;
inline HANDLE stop_event;
inline StartReport start_report;

inline void report(DWORD state) {
    static DWORD checkpoint = 1;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // A service accepts no control while it starts: the manager then refuses to stop it.
    status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkpoint++;
    status.dwWaitHint = state == SERVICE_START_PENDING ? 10000 : 0;
    SetServiceStatus(handle, &status);
}

inline DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID) {
    if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
        log_line("stop requested");
        report(SERVICE_STOP_PENDING);
        SetEvent(stop_event);
        return NO_ERROR;
    }
    return code == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

inline void WINAPI service_main(DWORD argc, LPSTR* argv) {
    handle = RegisterServiceCtrlHandlerExA(argc > 0 ? argv[0] : "", control, nullptr);
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    report(SERVICE_START_PENDING);
    if (start_report == StartReport::Running) {
        report(SERVICE_RUNNING);
        log_line("running");
    } else {
        log_line("start pending");
    }
    WaitForSingleObject(stop_event, INFINITE);
    report(SERVICE_STOPPED);
    log_line("stopped");
}
}  // namespace detail

// Runs the service until it is stopped; exit code 1 when not started by the service manager.
inline int run_service(StartReport start_report) {
    detail::start_report = start_report;
    log_line(std::string("service started: ") + GetCommandLineA());
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(""), detail::service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        std::fprintf(stderr, "run this program as a service (error %lu)\n", GetLastError());
        return 1;
    }
    return 0;
}

}  // namespace standin
