#pragma once
// Writing the tool's output files: the pieces in order into a temporary file beside the target,
// then moved into place, so a failed write never leaves half an installer and the output may be
// the input file itself.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

#include "mapped_file.hpp"

namespace tag_tool {

// False, with `error` "cannot write PATH", when the file cannot be written. Pieces that lie in
// `source` are copied from its file (see write_new_file).
bool write_file_pieces(const std::string& path, std::initializer_list<std::span<const std::uint8_t>> pieces,
                       std::string& error, const MappedFile* source = nullptr);

}  // namespace tag_tool
