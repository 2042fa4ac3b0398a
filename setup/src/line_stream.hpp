#pragma once
// Turns a byte stream (one of PowerShell's output pipes) into `Output` events, one per line.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "setup_event.hpp"

namespace setup {

// Where the bytes come from: a pipe end on Windows, a fake in tests.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // The number of bytes placed in `buffer`, 0 at the end of the stream, nullopt on a read error.
    virtual std::optional<std::size_t> read(std::span<char> buffer) = 0;
};

inline constexpr std::size_t line_read_buffer_size = 8192;

// Reads `reader` to its end (or its first read error) and sends every line as `Output`: without its
// line feed and one carriage return right before it; a last line without a line feed still counts.
// A line that is not valid UTF-8 is forwarded repaired, so one odd byte never stalls the stream.
void forward_lines(ByteReader& reader, const EventSender& sender);

// `bytes` with every invalid UTF-8 sequence (each maximal ill-formed subpart) replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace setup
