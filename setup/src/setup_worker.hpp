#pragma once
// The setup worker: runs one setup action on its own thread and ends every run with Finished,
// whatever happened on the way.

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>

#include "failure.hpp"
#include "setup_event.hpp"

namespace setup {

// Runs the setup action and returns its exit code or its failure; sends its lines on the sender.
using SetupRun = std::function<std::expected<std::int32_t, Failure>(EventSender)>;
// Told of a failure of the script host itself (the script never ran, or its run could not be
// followed), before Finished is sent; the script records its own failures.
using HostFailureSink = std::function<void(const Failure&)>;

// The worker's body: runs the action with a second sending end; a failure, or anything thrown,
// goes to the sink and becomes the line "Setup failed: " and the failure's text, with exit code 1;
// then Finished.
void run_setup_worker(const SetupRun& run, EventSender sender, const HostFailureSink& on_failure = {}) noexcept;

// Starts run_setup_worker on a detached thread and returns at once; fails when the system refuses
// the thread.
std::expected<void, Failure> start_worker_thread(SetupRun run, EventSender sender, HostFailureSink on_failure = {});

}  // namespace setup
