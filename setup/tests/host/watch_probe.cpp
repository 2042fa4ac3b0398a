// watch-probe.exe SECONDS | --no-fast-path: runs `--watch vector --quiet` exactly as setup.exe
// does, but with the service's process seen SECONDS older than it is, so a test can show an overdue
// start without waiting the two minutes; or with a service query that always fails, which takes the
// route through PowerShell (the watchdog benchmark's comparison). Exits with the run's exit code.
#include <windows.h>

#include <cstdint>
#include <string>

#include "run_flow.hpp"
#include "windows_platform.hpp"

// The probe carries no runner payload.
extern "C" const std::uint8_t bw_runner_payload_begin[] = {0};
extern "C" const std::uint8_t bw_runner_payload_end[] = {0};

namespace {

class AgedPlatform final : public setup::WindowsPlatform {
public:
    // No age: every query fails.
    explicit AgedPlatform(std::optional<std::chrono::seconds> added) : added_(added) {}

    std::expected<setup::ServiceStatus, setup::Failure> query_service(std::string_view name) override {
        if (!added_) return std::unexpected(setup::Failure("the fast path is off"));
        auto status = WindowsPlatform::query_service(name);
        if (status && status->process_age) *status->process_age += *added_;
        return status;
    }

private:
    std::optional<std::chrono::seconds> added_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 120;
    std::wstring option = argv[1];
    AgedPlatform platform(option == L"--no-fast-path" ? std::nullopt
                                                      : std::optional(std::chrono::seconds(std::stoll(option))));
    return setup::run_mode(setup::WatchAgent{"vector"}, setup::RunStyle{true, false}, platform);
}
