#pragma once
// The install and uninstall commands, from the command line's values to the machine's state.

#include <expected>

#include "failure.hpp"
#include "runner_command.hpp"

namespace setup::runner {

// Enrolls (unless an enrollment with the same server is kept), then installs and starts the service.
std::expected<void, Failure> install_runner(const Install& command);
// Removes the service; with purge also the enrollment and the logs.
std::expected<void, Failure> uninstall_runner(const Uninstall& command);

}  // namespace setup::runner
