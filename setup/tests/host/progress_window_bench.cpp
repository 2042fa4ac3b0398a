// The progress window under Wine taking a burst of lines: progress-window-probe.exe burst N. Reports
// the time per line until every line is shown, and the longest wait of a message posted to the
// window meanwhile. Goals: the time per line grows less than 1.5 times from 10,000 to 100,000
// lines, and a posted message is handled within 200 ms during the burst. Run with the Wine prefix
// and the display of the Wine tests in the environment (WINEPREFIX, DISPLAY).
#include <benchmark/benchmark.h>

#include <string>

#include "wine_run.hpp"

namespace {

void BM_WindowBurst(benchmark::State& state) {
    const std::string lines = std::to_string(state.range(0));
    for (auto _ : state) {
        host_test::Ran ran = host_test::run_wine(
            {host_test::windows_program("setup/tests/host/progress-window-probe.exe").string(), "burst", lines}, {}, 600);
        std::string seconds = host_test::value_of(ran.output, "seconds");
        if (seconds.empty() || !host_test::value_of(ran.output, "error").empty()) {
            state.SkipWithError(("probe failed: " + ran.output).c_str());
            break;
        }
        state.SetIterationTime(std::stod(seconds));
        state.counters["us_per_line"] = std::stod(host_test::value_of(ran.output, "us_per_line"));
        for (const char* wait : {"longest_wait_ms", "p95_wait_ms", "median_wait_ms"})
            state.counters[wait] = std::stod(host_test::value_of(ran.output, wait));
    }
}

BENCHMARK(BM_WindowBurst)->Arg(10'000)->Arg(100'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
