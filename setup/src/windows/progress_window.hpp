#pragma once
// The progress window of an interactive run: the script's output in a read-only log, the outcome
// in the title, and a Close button that stays disabled until the run has finished.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <string_view>

#include "failure.hpp"
#include "setup_event.hpp"

namespace setup {

// Shows the run's output until the person closes the window (possible only once the run has
// finished) and returns the run's exit code; fails with "registering setup window",
// "creating setup window", or what the window's own work threw ("out of memory"). Runs the message loop on the calling thread.
std::expected<std::int32_t, Failure> run_progress_window(EventReceiver receiver, std::string_view kind_label);

// Lets nothing thrown escape into the system's dispatch: the window closes and
// run_progress_window returns the failure instead.
LRESULT CALLBACK progress_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;

}  // namespace setup
