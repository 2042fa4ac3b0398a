#pragma once
// Whole-file reads and writes.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "failure.hpp"

namespace setup {

std::expected<std::vector<std::uint8_t>, Failure> read_whole_file(const std::wstring& path);

// Writes a temporary file beside the target and moves it into place, so that a failed write
// leaves an existing target as it was.
std::expected<void, Failure> replace_file(const std::wstring& path, std::span<const std::uint8_t> bytes);

}  // namespace setup
