#pragma once
// The running process: its arguments and its executable.

#include <windows.h>

#include <expected>
#include <string>
#include <vector>

#include "failure.hpp"

namespace setup {

// The process command line split by the Windows rules, without the program name; fails when
// Windows cannot split it.
std::expected<std::vector<std::string>, Failure> process_arguments();

// The full path of the running executable.
std::expected<std::wstring, Failure> own_executable_path();

}  // namespace setup
