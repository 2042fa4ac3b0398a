#pragma once
// Everything setup.exe does after its command line has been parsed into one mode.

#include <string>

#include "command_line.hpp"
#include "failure.hpp"
#include "platform.hpp"

namespace setup {

// Runs the mode and returns the process exit code.
int run_mode(const RunMode& mode, RunStyle style, Platform& platform);

// The four setup actions: prepare, elevate, confirm, run the worker, follow it.
int run_setup(const RunMode& mode, RunStyle style, Platform& platform);

// "Setup failed: " and the text on standard error when unattended, else an error box; returns 1.
int report_failure(const Failure& failure, bool unattended, Platform& platform);

// The running executable with its installer profile cleared, written to the path.
std::expected<void, Failure> write_removal_program(const std::string& path, Platform& platform);
// The agent executable this build carries, written to the path.
std::expected<void, Failure> write_runner_payload(const std::string& path, Platform& platform);

}  // namespace setup
