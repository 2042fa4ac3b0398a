// service-exit-watcher.exe: does for Wine what Windows' service manager does itself when a service
// process ends without reporting SERVICE_STOPPED (killed, or crashed): it marks the process's
// services stopped with ERROR_PROCESS_ABORTED. Wine 8 keeps the last status such a service reported
// for ever (START_PENDING or RUNNING), so a removal that ends a starting service would wait for
// "Stopped" in vain. Wine's own failure actions are not modelled (Wine stores none).
//
// Runs until its standard input ends. Wine lets a process that opened a service with its private
// "set status" right report that service's status; Windows does not, which is why this stays a
// test shim.
#include <windows.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Wine's service manager grants SetServiceStatus on a handle opened with this access right.
constexpr DWORD wine_service_set_status = 0x8000;

struct Watched {
    HANDLE process;
    std::vector<std::wstring> services;
};

// Every service with a process that has not reported SERVICE_STOPPED, by process id.
std::map<DWORD, std::vector<std::wstring>> running_services(SC_HANDLE manager) {
    std::map<DWORD, std::vector<std::wstring>> found;
    std::vector<BYTE> buffer(64 * 1024);
    DWORD needed = 0, count = 0, resume = 0;
    for (;;) {
        BOOL more = !EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE, buffer.data(),
                                           static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
        if (more && GetLastError() != ERROR_MORE_DATA) return found;
        auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            const SERVICE_STATUS_PROCESS& status = entries[i].ServiceStatusProcess;
            if (status.dwProcessId != 0 && status.dwCurrentState != SERVICE_STOPPED)
                found[status.dwProcessId].push_back(entries[i].lpServiceName);
        }
        if (!more) return found;
        if (needed > buffer.size()) buffer.resize(needed);
    }
}

// Reports the service stopped if it still names the ended process.
void mark_stopped(SC_HANDLE manager, const std::wstring& name, DWORD process_id) {
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS | wine_service_set_status);
    if (!service) return;
    SERVICE_STATUS_PROCESS current{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&current), sizeof current, &needed) &&
        current.dwProcessId == process_id && current.dwCurrentState != SERVICE_STOPPED) {
        SERVICE_STATUS stopped{};
        stopped.dwServiceType = current.dwServiceType;
        stopped.dwCurrentState = SERVICE_STOPPED;
        stopped.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(service), &stopped);
    }
    CloseServiceHandle(service);
}

}  // namespace

int main() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager) return 1;
    std::atomic<bool> input_open{true};
    std::thread input([&input_open] {
        char buffer[64];
        DWORD read = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
        }
        input_open = false;
    });
    std::map<DWORD, Watched> watched;
    while (input_open) {
        for (auto& [process_id, services] : running_services(manager)) {
            auto known = watched.find(process_id);
            if (known != watched.end()) {
                known->second.services = services;
                continue;
            }
            if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id))
                watched.emplace(process_id, Watched{process, services});
        }
        for (auto it = watched.begin(); it != watched.end();) {
            if (WaitForSingleObject(it->second.process, 0) != WAIT_OBJECT_0) {
                ++it;
                continue;
            }
            for (const std::wstring& name : it->second.services) mark_stopped(manager, name, it->first);
            CloseHandle(it->second.process);
            it = watched.erase(it);
        }
        Sleep(100);
    }
    input.join();
    CloseServiceHandle(manager);
    return 0;
}
