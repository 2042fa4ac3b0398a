#include "line_stream.hpp"

#include <cstring>

#include "wtf8.hpp"

namespace setup {

namespace {

// Marks the line [begin, end) of the block without its line feed and the one carriage return
// before it (when `end` is a line feed).
void mark_line(LineBlock& block, std::size_t begin, std::size_t end, bool ends_with_line_feed) {
    std::string_view bytes = block.bytes();
    if (ends_with_line_feed && end > begin && bytes[end - 1] == '\r') --end;
    block.mark_line(begin, end);
}

// Lines that are not valid UTF-8 are repaired before they leave; an ASCII block needs no look.
void make_valid(LineBlock& block) {
    std::string_view bytes = block.bytes();
    if (is_ascii(bytes) || is_valid_utf8(bytes)) return;
    block.repair_utf8_lines();
}

}  // namespace

void forward_lines(ByteReader& reader, const EventSender& sender) {
    // Each read goes straight into the block. Its complete lines leave after the read; the line not
    // yet complete moves to the start of `next`, which becomes the block of the following reads.
    LineBlock block, next;
    std::size_t line_start = 0;
    for (;;) {
        std::span<char> room = block.room(line_read_buffer_size).first(line_read_buffer_size);
        ReadResult got = reader.read(room);
        if (got.status == ReadResult::Status::Failed) return;  // the partial line is dropped with the stream
        if (got.status == ReadResult::Status::End) break;
        std::size_t scan_from = block.bytes().size();
        block.commit(got.count);
        std::string_view bytes = block.bytes();
        while (const void* found = std::memchr(bytes.data() + scan_from, '\n', bytes.size() - scan_from)) {
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
            mark_line(block, line_start, end, true);
            line_start = scan_from = end + 1;
        }
        if (block.empty()) continue;
        block.move_tail(line_start, next);
        line_start = 0;
        make_valid(block);
        sender.send_lines(block);
        std::swap(block, next);
    }
    if (line_start < block.bytes().size()) mark_line(block, line_start, block.bytes().size(), false);
    make_valid(block);
    sender.send_lines(block);
}

}  // namespace setup
