#include "service_status.hpp"

#include <windows.h>

#include <string>

#include "handle.hpp"
#include "os_error.hpp"

namespace setup {

namespace {

// FILETIME counts 100-nanosecond intervals.
std::int64_t ticks(const FILETIME& time) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// How long the process has run; none when it has ended (its id then names no process).
std::expected<std::optional<std::chrono::milliseconds>, Failure> process_age(DWORD process_id) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
    if (!process) {
        DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return std::nullopt;
        return std::unexpected(os_error(error).with_context("opening the service's process"));
    }
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
        return std::unexpected(last_os_error().with_context("reading the service's process times"));
    DWORD exit_code = 0;
    if (GetExitCodeProcess(process.get(), &exit_code) && exit_code != STILL_ACTIVE) return std::nullopt;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return std::chrono::milliseconds((ticks(now) - ticks(created)) / 10'000);
}

}  // namespace

std::expected<ServiceStatus, Failure> query_service_status(std::wstring_view name) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::unexpected(last_os_error().with_context("opening the service manager"));
    ServiceHandle service(OpenServiceW(manager.get(), std::wstring(name).c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
        DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) return ServiceStatus{};
        return std::unexpected(os_error(error).with_context("opening the service"));
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed))
        return std::unexpected(last_os_error().with_context("querying the service"));

    ServiceStatus result;
    result.exists = true;
    result.start_pending = status.dwCurrentState == SERVICE_START_PENDING;
    result.process_id = status.dwProcessId;
    // Only a pending start's process matters to the watchdog; the others need no further look.
    if (result.start_pending && result.process_id != 0) {
        auto age = process_age(status.dwProcessId);
        if (!age) return std::unexpected(age.error());
        result.process_age = *age;
    }
    return result;
}

}  // namespace setup
