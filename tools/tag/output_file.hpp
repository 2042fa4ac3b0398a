#pragma once
// Writing the tool's outputs. OUT is written where it is: an existing file keeps its mode, owner
// and links (a symbolic link's target is written, a hard link stays shared, /dev/stdout goes
// wherever standard output goes). Only when OUT is the input file itself (the same device and
// inode, through whatever name) is the output written to a temporary file beside it, created
// exclusively and without following links, given the input's mode and owner, and renamed over it
// once complete, after the input is released.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "installer/tag.hpp"
#include "mapped_file.hpp"

namespace tag_tool {

// Whether a new output file is readable by its owner only: an output that carries an enrollment
// token (a tagged installer, a block, an extension section) is.
enum class NewFile { Shared, Private };

// The rewrite of `input`'s bytes into PATH. Errors: "cannot write PATH: " and the system's reason.
std::expected<void, std::string> write_output(const std::string& path, const installer::ImageRewrite& rewrite,
                                              MappedFile& input, NewFile new_file);
// Bytes of their own into PATH.
std::expected<void, std::string> write_output(const std::string& path, std::span<const std::uint8_t> bytes,
                                              NewFile new_file);

// Standard output as a byte stream (Windows starts it as a text stream that turns LF into CR LF).
void use_binary_standard_output();

}  // namespace tag_tool
