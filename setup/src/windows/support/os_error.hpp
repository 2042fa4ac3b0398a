#pragma once
// Operating-system errors as run failures: the system's text for the code (without its trailing
// line break), " (os error N)".

#include <windows.h>

#include <string>

#include "failure.hpp"

namespace setup {

std::string system_error_text(DWORD code);
Failure os_error(DWORD code);
// The calling thread's last error.
Failure last_os_error();

}  // namespace setup
