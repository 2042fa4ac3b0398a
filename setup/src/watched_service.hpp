#pragma once
// The watchdog's question to the service manager. The watchdog task runs `--watch vector` every
// minute, and nearly always nothing is wrong; answering that case here spares a start of Windows
// PowerShell. Only a start that may have hung goes on to the setup script, which decides again.

#include <chrono>
#include <cstdint>
#include <optional>

namespace setup {

// What the service manager reports about one service.
struct ServiceStatus {
    bool exists = false;
    bool start_pending = false;
    std::uint32_t process_id = 0;  // 0: the service has no process
    // How long that process has run; none when it no longer exists.
    std::optional<std::chrono::milliseconds> process_age;
};

// The setup script ends a start that has been pending longer than this.
inline constexpr std::chrono::milliseconds pending_start_limit = std::chrono::minutes(2);

// The service the watchdog looks after: Vector's.
inline constexpr char watched_service_name[] = "vector";

// True when the setup script would end the service's start: pending, with a process older than the
// limit. Otherwise the script would end without a word.
bool start_is_overdue(const ServiceStatus& status);

}  // namespace setup
