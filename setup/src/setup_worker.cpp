#include "setup_worker.hpp"

#include <thread>

namespace setup {

void run_setup_worker(const SetupRun& run, EventSender sender) noexcept {
    std::int32_t code = 1;
    try {
        auto result = run(EventSender(sender));
        if (result) code = *result;
        else sender.send(Output("Setup failed: " + result.error().report_text()));
    } catch (...) {
        try {
            sender.send(Output("Setup failed: " + failure_from_exception(std::current_exception()).report_text()));
        } catch (...) {
            // No memory even for the line: Finished below still ends the run.
        }
    }
    try {
        sender.send(Finished{code});
    } catch (...) {
        // Not even Finished fits: dropping the last sender shows the main thread a worker that
        // ended without a result, which it reports as a failure.
    }
}

std::expected<void, Failure> start_worker_thread(SetupRun run, EventSender sender) {
    try {
        std::thread([run = std::move(run), sender = std::move(sender)]() mutable { run_setup_worker(run, std::move(sender)); })
            .detach();
    } catch (...) {
        return std::unexpected(failure_from_exception(std::current_exception()).with_context("starting the setup worker"));
    }
    return {};
}

}  // namespace setup
