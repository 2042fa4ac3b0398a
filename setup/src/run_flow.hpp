#pragma once
// Everything setup.exe does after its command line has been parsed into one mode.

#include <optional>
#include <string>

#include "command_line.hpp"
#include "failure.hpp"
#include "failure_record.hpp"
#include "platform.hpp"

namespace setup {

// Runs the mode and returns the process exit code.
int run_mode(const RunMode& mode, RunStyle style, Platform& platform);

// The four setup actions: prepare, elevate, confirm, run the worker, follow it.
int run_setup(const RunMode& mode, RunStyle style, Platform& platform);

// "Setup failed: " and the text on standard error when unattended, else an error box; returns 1.
int report_failure(const Failure& failure, bool unattended, Platform& platform);
// The same, after leaving the failure in the run log and event of the run's subject.
int report_run_failure(const Failure& failure, const RunSubject& subject, bool unattended, Platform& platform);

// The action and kind a mode names (the kind when its text is a kind id); none for the file modes,
// whose caller, the setup script, reports their failures.
std::optional<RunSubject> subject_of_mode(const RunMode& mode);

// The running executable with its installer profile cleared, written to the path.
std::expected<void, Failure> write_removal_program(const std::string& path, Platform& platform);
// The agent executable this build carries, written to the path.
std::expected<void, Failure> write_runner_payload(const std::string& path, Platform& platform);

}  // namespace setup
