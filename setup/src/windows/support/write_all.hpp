#pragma once
// Writes a whole buffer to a file or pipe: WriteFile may take less than it is given, and takes at
// most 4 GiB in one call.

#include <windows.h>

#include <expected>
#include <string_view>

#include "failure.hpp"

namespace setup {

std::expected<void, Failure> write_all(HANDLE handle, std::string_view bytes);

}  // namespace setup
