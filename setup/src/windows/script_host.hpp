#pragma once
// Runs one setup action under Windows PowerShell on a detached worker thread.

#include <nlohmann/json.hpp>

#include "setup_event.hpp"

namespace setup {

// Starts the setup worker and returns at once; the outcome arrives only as events.
void start_setup_worker(nlohmann::json request, EventSender sender);

}  // namespace setup
