#pragma once
// The running process: its arguments and its executable.

#include <windows.h>

#include <expected>
#include <string>
#include <vector>

#include "failure.hpp"

namespace setup {

// The process command line split by the Windows rules, without the program name.
std::vector<std::string> process_arguments();

// The full path of the running executable.
std::expected<std::wstring, Failure> own_executable_path();

}  // namespace setup
