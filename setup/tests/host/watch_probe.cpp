// watch-probe.exe SECONDS: runs `--watch vector --quiet` exactly as setup.exe does, but with the
// service's process seen SECONDS older than it is, so a test can show an overdue start without
// waiting the two minutes. Exits with the run's exit code.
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
    explicit AgedPlatform(std::chrono::seconds added) : added_(added) {}

    std::expected<setup::ServiceStatus, setup::Failure> query_service(std::string_view name) override {
        auto status = WindowsPlatform::query_service(name);
        if (status && status->process_age) *status->process_age += added_;
        return status;
    }

private:
    std::chrono::seconds added_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 120;
    AgedPlatform platform(std::chrono::seconds(std::stoll(argv[1])));
    return setup::run_mode(setup::WatchAgent{"vector"}, setup::RunStyle{true, false}, platform);
}
