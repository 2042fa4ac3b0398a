#include "service_control.hpp"

#include <windows.h>

#include <chrono>
#include <thread>

#include "handle.hpp"
#include "os_error.hpp"
#include "runner_command.hpp"
#include "text.hpp"

namespace setup::runner {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto state_deadline = 60s;
constexpr auto poll_interval = 100ms;

std::unexpected<Failure> failed(const char* step) { return std::unexpected(last_os_error().with_context(step)); }

std::expected<SERVICE_STATUS_PROCESS, Failure> query(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
        return failed("querying the service");
    return status;
}

// Waits while the service is in `pending`, until the deadline; returns the state it settled in.
std::expected<SERVICE_STATUS_PROCESS, Failure> wait_past(SC_HANDLE service, DWORD pending) {
    const auto until = Clock::now() + state_deadline;
    for (;;) {
        auto status = query(service);
        if (!status || status->dwCurrentState != pending) return status;
        if (Clock::now() >= until) return std::unexpected(Failure("the service did not leave its pending state in time"));
        std::this_thread::sleep_for(poll_interval);
    }
}

// Stops a running service and waits until its process has ended, so that its files are free.
std::expected<void, Failure> stop(SC_HANDLE service) {
    auto status = query(service);
    if (!status) return std::unexpected(std::move(status.error()));
    if (status->dwCurrentState == SERVICE_STOPPED) return {};
    const DWORD process_id = status->dwProcessId;
    UniqueHandle process(process_id ? OpenProcess(SYNCHRONIZE, FALSE, process_id) : nullptr);
    SERVICE_STATUS ignored{};
    if (status->dwCurrentState != SERVICE_STOP_PENDING && !ControlService(service, SERVICE_CONTROL_STOP, &ignored) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        return failed("stopping the service");
    }
    auto settled = wait_past(service, SERVICE_STOP_PENDING);
    DWORD waited = WAIT_OBJECT_0;
    if (process) {
        waited = WaitForSingleObject(process.get(), static_cast<DWORD>(std::chrono::milliseconds(state_deadline).count()));
        process.reset();
    }
    if (!settled) return std::unexpected(std::move(settled.error()).with_context("stopping the service"));
    if (settled->dwCurrentState != SERVICE_STOPPED)
        return std::unexpected(Failure("the service did not stop"));
    if (waited != WAIT_OBJECT_0) return std::unexpected(Failure("the service's process did not end in time"));
    return {};
}

std::expected<void, Failure> start(SC_HANDLE service) {
    if (!StartServiceW(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return failed("starting the service");
    auto status = wait_past(service, SERVICE_START_PENDING);
    if (!status) return std::unexpected(std::move(status.error()).with_context("starting the service"));
    if (status->dwCurrentState != SERVICE_RUNNING)
        return std::unexpected(Failure("the service stopped while starting (exit code " +
                                       std::to_string(status->dwWin32ExitCode) + ")"));
    return {};
}

}  // namespace

std::expected<void, Failure> install_service(const std::wstring& executable) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) return failed("opening the service manager (run as an administrator)");
    const std::wstring name = wide(service_name), command = L"\"" + executable + L"\" service";
    const wchar_t* display_name = L"Brindlewave Agent";
    bool created = false;
    ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (service) {
        // An upgrade: the running instance ends before the service points at this executable.
        if (auto stopped = stop(service.get()); !stopped) return stopped;
        if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                  command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, display_name))
            return failed("updating the service");
    } else {
        if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return failed("opening the service");
        service.reset(CreateServiceW(manager.get(), name.c_str(), display_name, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!service) return failed("creating the service");
        created = true;
    }
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(L"Connects this machine to a Brindlewave server.")};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
    auto started = start(service.get());
    // A service this install created and could not start goes again: the setup treats a service
    // without its own record as foreign and would refuse the next attempt.
    if (!started && created && stop(service.get())) DeleteService(service.get());
    return started;
}

std::expected<Removal, Failure> remove_service() {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return failed("opening the service manager (run as an administrator)");
    ServiceHandle service(OpenServiceW(manager.get(), wide(service_name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return Removal::WasNotInstalled;
        return failed("opening the service");
    }
    if (auto stopped = stop(service.get()); !stopped) return std::unexpected(std::move(stopped.error()));
    if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return failed("deleting the service");
    return Removal::Removed;
}

}  // namespace setup::runner
