#pragma once
// The runner's Windows service "brindlewave-agent", seen from the service manager's side.

#include <expected>
#include <string>

#include "failure.hpp"

namespace setup::runner {

// Creates the service for this executable (or points an existing one at it), starts it and
// waits until it runs.
std::expected<void, Failure> install_service(const std::wstring& executable);

enum class Removal { Removed, WasNotInstalled };
// Stops the service, waits for its process to end, and deletes it.
std::expected<Removal, Failure> remove_service();

}  // namespace setup::runner
