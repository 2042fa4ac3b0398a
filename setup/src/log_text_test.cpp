#include "log_text.hpp"

#include <gtest/gtest.h>

namespace setup {
namespace {

TEST(LogText, EachLineEndsWithCrLfAndNoNulReachesTheLog) {
    const struct {
        const char* name;
        LineBlock lines;
        std::u16string text;
    } cases[] = {
        {"lines and an empty one", {"a", "", "b"}, u"a\r\n\r\nb\r\n"},
        {"a NUL inside a line", {std::string_view("x\0y", 3), "after"}, u"x\xFFFDy\r\nafter\r\n"},
        {"a line of NULs", {std::string_view("\0\0", 2)}, u"\xFFFD\xFFFD\r\n"},
        {"non-ASCII text", {"caf\xC3\xA9 \xF0\x9F\x98\x80"}, u"caf\u00E9 \U0001F600\r\n"},
        {"a lone CR stays", {"a\rb"}, u"a\rb\r\n"},
    };
    for (const auto& c : cases) {
        std::u16string text = u"kept";
        append_log_text(c.lines, text);
        EXPECT_EQ(text, u"kept" + c.text) << c.name;
    }
}

}  // namespace
}  // namespace setup
