#include "line_feeds.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace setup {
namespace {

struct Found {
    std::vector<std::uint32_t> offsets;
    bool ascii;
    friend bool operator==(const Found&, const Found&) = default;
};

Found found_in(std::string_view bytes) {
    std::vector<std::uint32_t> offsets(bytes.size());
    LineFeeds found = find_line_feeds(bytes, offsets);
    offsets.resize(found.count);
    return {offsets, found.ascii};
}

// The scan takes sixteen bytes at a time and the rest one by one: line feeds and non-ASCII bytes
// at the edges of those pieces, and in the rest, must all count.
TEST(LineFeeds, FindsEveryLineFeedAndAnyNonAsciiByte) {
    const std::string sixteen = "0123456789abcdef";
    const struct {
        const char* name;
        std::string bytes;
        Found found;
    } cases[] = {
        {"nothing", "", {{}, true}},
        {"no line feed", sixteen + sixteen + "xyz", {{}, true}},
        {"first and last byte of a piece", "\n" + sixteen.substr(1, 14) + "\n", {{0, 15}, true}},
        {"either side of a piece's edge", sixteen.substr(0, 15) + "\n\n" + sixteen.substr(1), {{15, 16}, true}},
        {"a whole piece of line feeds", std::string(16, '\n'), {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, true}},
        {"in the rest after the pieces", sixteen + "ab\ncd\n", {{18, 21}, true}},
        {"crlf stays two bytes", "a\r\nb\r\n", {{2, 5}, true}},
        {"non-ASCII inside a piece", "caf\xC3\xA9\n" + sixteen, {{5}, false}},
        {"non-ASCII in the last byte of a piece", sixteen.substr(0, 15) + "\xFF" + "\n", {{16}, false}},
        {"non-ASCII only in the rest", sixteen + "\n\x80", {{16}, false}},
        {"a zero byte is ASCII", std::string("a\0\n", 3), {{2}, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(found_in(c.bytes), c.found) << c.name;
}

// Every position of a piece and of the rest, for a line feed and for a byte above 0x7F.
TEST(LineFeeds, SeesEachPositionOfAPieceAndOfTheRest) {
    for (std::size_t at = 0; at < 40; ++at) {
        std::string bytes(40, 'x');
        bytes[at] = '\n';
        EXPECT_EQ(found_in(bytes), (Found{{static_cast<std::uint32_t>(at)}, true})) << "line feed at " << at;
        bytes[at] = '\xC3';
        EXPECT_EQ(found_in(bytes), (Found{{}, false})) << "non-ASCII byte at " << at;
    }
}

}  // namespace
}  // namespace setup
