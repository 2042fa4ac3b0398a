#pragma once
// Runs one setup action under Windows PowerShell on a detached worker thread.

#include <windows.h>

#include <cstdint>
#include <expected>

#include <nlohmann/json.hpp>

#include "failure.hpp"
#include "setup_event.hpp"
#include "setup_worker.hpp"

namespace setup {

// Starts the setup worker and returns at once; the outcome arrives only as events: the output
// lines, then Finished. Fails when the system refuses the thread.
std::expected<void, Failure> start_setup_worker(nlohmann::json request, EventSender sender, HostFailureSink on_failure = {});

// Runs PowerShell with the script envelope on its standard input and sends every line of its
// standard output and standard error; returns its exit code (never sends Finished itself). When
// the envelope cannot be written, PowerShell's own lines are still read to their end first.
std::expected<std::int32_t, Failure> run_setup_script(nlohmann::json request, EventSender sender);

// Sends every line read from the pipe as Output until the pipe ends or fails, then closes it.
void stream_lines(HANDLE pipe, EventSender sender);

}  // namespace setup
