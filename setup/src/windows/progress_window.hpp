#pragma once
// The progress window of an interactive run.

#include <string_view>

#include "setup_event.hpp"

namespace setup {

// Shows the run's output until the person closes the window; returns the run's exit code.
int run_progress_window(EventReceiver receiver, std::string_view kind_label);

}  // namespace setup
