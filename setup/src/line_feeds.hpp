#pragma once
// Where the lines of some bytes end: the offsets of their line feeds, found sixteen bytes at a
// time, and whether all of the bytes are ASCII (so that they need no UTF-8 check), from the same
// pass over them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace setup {

struct LineFeeds {
    std::size_t count;  // offsets written
    bool ascii;         // every byte is below 0x80
};

// Writes the offset of every line feed in `bytes`, in order, to the start of `offsets`, which has
// room for one offset per byte (offsets fit 32 bits: `bytes` is one read).
LineFeeds find_line_feeds(std::string_view bytes, std::span<std::uint32_t> offsets);

}  // namespace setup
