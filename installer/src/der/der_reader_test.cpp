#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "der/der.hpp"

namespace installer {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes with_content(Bytes header, std::size_t count, std::uint8_t fill = 0x55) {
    header.insert(header.end(), count, fill);
    return header;
}

struct ElementCase {
    std::string name;
    Bytes bytes;
    std::uint64_t bound;  // 0: the image length
    std::string error;    // empty: success with the fields below
    std::uint8_t tag = 0;
    std::uint64_t content_start = 0;
    std::uint64_t end = 0;
};

class ReadDerElement : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ReadDerElement, ReadsFramingOrFailsWithItsMessage) {
    const ElementCase& c = GetParam();
    std::uint64_t cursor = 0;
    const std::uint64_t bound = c.bound ? c.bound : c.bytes.size();
    auto element = read_der_element(c.bytes, cursor, bound);
    if (!c.error.empty()) {
        ASSERT_FALSE(element.has_value());
        EXPECT_EQ(element.error(), template_error(c.error));
        EXPECT_EQ(cursor, 0u) << "a failed read leaves the cursor";
        return;
    }
    ASSERT_TRUE(element.has_value()) << element.error().message;
    EXPECT_EQ(element->tag, c.tag);
    EXPECT_EQ(element->start, 0u);
    EXPECT_EQ(element->content_start, c.content_start);
    EXPECT_EQ(element->end, c.end);
    EXPECT_EQ(element->content_end, c.end);
    EXPECT_EQ(cursor, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, ReadDerElement,
    ::testing::Values(
        ElementCase{"ShortForm", {0x04, 0x02, 0xAA, 0xBB}, 0, "", 0x04, 2, 4},
        ElementCase{"ShortFormLongest", with_content({0x04, 0x7F}, 127), 0, "", 0x04, 2, 129},
        ElementCase{"LongFormMinimal128", with_content({0x30, 0x81, 0x80}, 128), 0, "", 0x30, 3, 131},
        ElementCase{"LongFormTwoBytes", with_content({0x30, 0x82, 0x01, 0x00}, 256), 0, "", 0x30, 4, 260},
        ElementCase{"EmptyContentAtBound", {0x05, 0x00}, 0, "", 0x05, 2, 2},
        ElementCase{"HighTagNumberFormNotRecognised", {0x1F, 0x01, 0x00}, 0, "", 0x1F, 2, 3},
        ElementCase{"NonMinimalLongForm", with_content({0x30, 0x81, 0x7F}, 127), 0, "non-minimal DER length"},
        ElementCase{"LeadingZeroLengthByte", with_content({0x30, 0x82, 0x00, 0x80}, 128), 0, "invalid DER length"},
        ElementCase{"IndefiniteLength", {0x30, 0x80, 0x00, 0x00}, 0, "invalid DER length"},
        ElementCase{"FiveLengthBytes", {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, "invalid DER length"},
        ElementCase{"LengthBytesPastBound", {0x30, 0x82, 0x01, 0x00, 0x00}, 3, "invalid DER length"},
        ElementCase{"HugeLengthInSmallImage", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 0, "DER value out of bounds"},
        ElementCase{"ContentPastBound", {0x04, 0x03, 0x01, 0x02, 0x03}, 4, "DER value out of bounds"},
        ElementCase{"ContentPastImage", {0x04, 0x03, 0x01}, 0, "DER value out of bounds"},
        ElementCase{"IdentifierIsLastByte", {0x30}, 0, "truncated DER length"},
        ElementCase{"IdentifierIsLastByteBeforeBound", {0x30, 0x00}, 1, "truncated DER length"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadDerElement, CursorAtBoundOrImageEndIsTruncated) {
    const Bytes bytes{0x05, 0x00, 0x05, 0x00};
    for (std::uint64_t cursor : {2ull, 4ull, 9ull}) {
        std::uint64_t at = cursor;
        auto element = read_der_element(bytes, at, cursor == 2 ? 2 : 4);
        ASSERT_FALSE(element.has_value());
        EXPECT_EQ(element.error(), template_error("truncated DER"));
    }
}

TEST(ReadDerElement, ReadsAtAnOffsetWithinTheImage) {
    const Bytes bytes{0xFF, 0xFF, 0xA0, 0x03, 0x02, 0x01, 0x07, 0xEE};
    std::uint64_t cursor = 2;
    auto element = read_der_element(bytes, cursor, 7);
    ASSERT_TRUE(element.has_value());
    EXPECT_EQ(*element, (DerElement{2, 7, 4, 7, 0xA0}));
    EXPECT_EQ(cursor, 7u);
}

Bytes repeated_nulls(std::size_t count) {
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), {0x05, 0x00});
    return bytes;
}

TEST(ReadDerChildren, CoversTheRangeInOrder) {
    const Bytes bytes{0x99, 0x02, 0x01, 0x05, 0x30, 0x00, 0x04, 0x02, 0xAB, 0xCD, 0x99};
    auto children = read_der_children(bytes, 1, 10);
    ASSERT_TRUE(children.has_value()) << children.error().message;
    ASSERT_EQ(children->size(), 3u);
    EXPECT_EQ((*children)[0], (DerElement{1, 4, 3, 4, 0x02}));
    EXPECT_EQ((*children)[1], (DerElement{4, 6, 6, 6, 0x30}));
    EXPECT_EQ((*children)[2], (DerElement{6, 10, 8, 10, 0x04}));
    EXPECT_TRUE(read_der_children(bytes, 5, 5)->empty());
}

TEST(ReadDerChildren, HoldsAtMost256Elements) {
    const Bytes full = repeated_nulls(256);
    auto children = read_der_children(full, 0, full.size());
    ASSERT_TRUE(children.has_value());
    EXPECT_EQ(children->size(), 256u);

    const Bytes over = repeated_nulls(257);
    auto refused = read_der_children(over, 0, over.size());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), template_error("too many DER fields"));
}

TEST(ReadDerChildren, AnElementCrossingTheEndFailsTheWholeList) {
    // The last element would reach one byte past the range: no partial list comes back.
    const Bytes bytes{0x05, 0x00, 0x04, 0x02, 0xAA, 0xBB};
    auto children = read_der_children(bytes, 0, 5);
    ASSERT_FALSE(children.has_value());
    EXPECT_EQ(children.error(), template_error("DER value out of bounds"));
}

}  // namespace
}  // namespace installer
