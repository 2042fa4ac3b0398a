// prompt-probe.exe ARGS...: setup.exe's whole run for the arguments, with one change: a failure
// report is written to standard output as "box=TEXT" instead of into a message box. A run without a
// display shows no box at all, neither the confirmation nor the report of its failure; this shows
// what the report would say. Exits with the run's exit code.
#include <windows.h>

#include <cstdint>
#include <string>

#include "entry_point.hpp"
#include "process.hpp"
#include "windows_platform.hpp"

// The probe carries no runner payload.
extern "C" const std::uint8_t bw_runner_payload_begin[] = {0};
extern "C" const std::uint8_t bw_runner_payload_end[] = {0};

namespace {

class ReportingPlatform final : public setup::WindowsPlatform {
public:
    void show_failure(std::string_view text) override { write_stdout("box=" + std::string(text) + "\n"); }
};

}  // namespace

int wmain() {
    ReportingPlatform platform;
    return setup::run_process(setup::process_arguments(), platform);
}
