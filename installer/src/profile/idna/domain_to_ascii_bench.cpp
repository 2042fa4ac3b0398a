// Cost of domain to ASCII per host: the ASCII shortcut, full processing of a mapped and a
// right-to-left host, and an "xn--" host that is decoded and checked.
#include <benchmark/benchmark.h>

#include <string_view>

#include "domain_to_ascii.hpp"

namespace {

void run(benchmark::State& state, std::string_view host) {
    for (auto _ : state) benchmark::DoNotOptimize(installer::idna::domain_to_ascii(host, false));
}

BENCHMARK_CAPTURE(run, ascii, std::string_view("Agents.Brindlewave.Example.COM"));
BENCHMARK_CAPTURE(run, mapped, std::string_view("B\xC3\x9C" "CHER.\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85"));
BENCHMARK_CAPTURE(run, right_to_left, std::string_view("\xD7\x90\xD7\x91\xD7\x92.\xD8\xA8\xE2\x80\x8C\xD8\xA8.example"));
BENCHMARK_CAPTURE(run, ace, std::string_view("xn--bcher-kva.xn--4dbc.\xC3\xA9"));

}  // namespace

BENCHMARK_MAIN();
