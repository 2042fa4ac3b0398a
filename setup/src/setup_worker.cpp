#include "setup_worker.hpp"

#include <thread>

namespace setup {

namespace {

// Tells the sink and sends the line; a sink that throws costs the record, never the line.
void report_host_failure(const Failure& failure, EventSender& sender, const HostFailureSink& on_failure) {
    if (on_failure) {
        try {
            on_failure(failure);
        } catch (...) {
            // The record is a courtesy: the line and Finished below still go out.
        }
    }
    sender.send(Output("Setup failed: " + failure.report_text()));
}

}  // namespace

void run_setup_worker(const SetupRun& run, EventSender sender, const HostFailureSink& on_failure) noexcept {
    std::int32_t code = 1;
    try {
        auto result = run(EventSender(sender));
        if (result) code = *result;
        else report_host_failure(result.error(), sender, on_failure);
    } catch (...) {
        try {
            report_host_failure(failure_from_exception(std::current_exception()), sender, on_failure);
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

std::expected<void, Failure> start_worker_thread(SetupRun run, EventSender sender, HostFailureSink on_failure) {
    try {
        std::thread([run = std::move(run), sender = std::move(sender), on_failure = std::move(on_failure)]() mutable {
            run_setup_worker(run, std::move(sender), on_failure);
        }).detach();
    } catch (...) {
        return std::unexpected(failure_from_exception(std::current_exception()).with_context("starting the setup worker"));
    }
    return {};
}

}  // namespace setup
