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
// The whole file of an open handle, from its first byte whatever the handle's position.
std::expected<std::vector<std::uint8_t>, Failure> read_whole_file(HANDLE file);

// Creates the file, which must not exist yet, and writes the bytes to it.
std::expected<void, Failure> write_new_file(const std::wstring& path, std::span<const std::uint8_t> bytes);

// Writes a temporary file beside the target and moves it into place, so that a failed write
// leaves an existing target as it was.
std::expected<void, Failure> replace_file(const std::wstring& path, std::span<const std::uint8_t> bytes);

}  // namespace setup
