#pragma once
// Turns a byte stream (one of PowerShell's output pipes) into `Output` events: every complete line
// of one read goes out as one block.

#include <cstddef>
#include <span>

#include "setup_event.hpp"

namespace setup {

// What one read gave.
struct ReadResult {
    enum class Status {
        Bytes,   // `count` bytes, possibly none: Windows reports a writer's write of no bytes as a
                 // successful read of 0 bytes, and the stream goes on after it
        End,     // the writer has closed its end
        Failed,  // a read error
    };
    Status status;
    std::size_t count = 0;
};

// Where the bytes come from: a pipe end on Windows, a fake in tests.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual ReadResult read(std::span<char> buffer) = 0;
};

inline constexpr std::size_t line_read_buffer_size = 8192;

// Reads `reader` to its end (or its first read error) and sends its lines: without the line feed
// and one carriage return right before it; a last line without a line feed still counts. The
// complete lines of each read go out at once as one Output, so no line waits for later reads. A
// line that is not valid UTF-8 is forwarded repaired, so one odd byte never stalls the stream.
// Throws std::bad_alloc when a line outgrows memory.
void forward_lines(ByteReader& reader, const EventSender& sender);

}  // namespace setup
