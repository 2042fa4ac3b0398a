#pragma once
// Administrator rights: the token test, and the relaunch of this executable through "runas".

#include <expected>

#include "failure.hpp"

namespace setup {

bool is_elevated();

// Starts this executable again with the same arguments through "runas", waits for it and returns
// its exit code. While it waits, this process holds a named marker carrying its process id, so
// that the relaunched instance can tell it was started by a relaunch (started_by_relaunch).
std::expected<int, Failure> relaunch_elevated();

// True when the parent process holds the relaunch marker.
bool started_by_relaunch();

}  // namespace setup
