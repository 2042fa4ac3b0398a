#pragma once
// What setup.exe does with its command line: parse it, then run the one mode it selects.

#include <expected>
#include <string>
#include <vector>

#include "failure.hpp"
#include "platform.hpp"

namespace setup {

// Runs the process for its arguments (without the program name), or for the failure to split its
// command line, and returns the exit code. Anything thrown on the way is a run failure (exit 1).
int run_process(const std::expected<std::vector<std::string>, Failure>& arguments, Platform& platform);

}  // namespace setup
