#include "line_block.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace setup {
namespace {

// A block that has been moved from is an empty block that can be filled again: it must not keep
// the sizes of the buffer it gave away.
TEST(LineBlock, MovedFromBlockIsEmptyAndReusable) {
    const auto full = [] {
        LineBlock block{"first", std::string(100, 'x')};
        block.room(64);  // bytes held beyond the lines, as a reader leaves them
        return block;
    };
    struct Case {
        const char* name;
        void (*move)(LineBlock& from);
    };
    const Case cases[] = {
        {"construction", [](LineBlock& from) { LineBlock to(std::move(from)); }},
        {"assignment", [](LineBlock& from) {
             LineBlock to{"old"};
             to = std::move(from);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineBlock from = full();
        c.move(from);
        ASSERT_EQ(from.capacity(), 0u);
        ASSERT_TRUE(from.bytes().empty());
        ASSERT_TRUE(from.empty());
        from.add("again");
        EXPECT_EQ(from, (LineBlock{"again"}));
        EXPECT_EQ(from.bytes(), "again");
    }
}

}  // namespace
}  // namespace setup
