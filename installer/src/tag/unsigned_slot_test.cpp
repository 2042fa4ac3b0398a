#include <gtest/gtest.h>

#include <functional>

#include "installer/tag.hpp"
#include "tag/testing/fixture_images.hpp"

namespace installer {
namespace {

using namespace installer::testing;

Bytes prepared(const Bytes& block) { return concat({make_pe(), unsigned_slot(block)}); }
Bytes prepared_installer() { return prepared(tag_block(sample_profile_json())); }

struct SlotCase {
    std::string name;
    std::function<Bytes()> image;
    InstallerError error;
};

class UnsignedSlotRefusal : public ::testing::TestWithParam<SlotCase> {};

TEST_P(UnsignedSlotRefusal, ReadAndStripGiveTheMessage) {
    const Bytes image = GetParam().image();
    auto profile = read_installer_profile(image);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error(), GetParam().error) << profile.error().message;
    if (GetParam().error.kind == InstallerError::Kind::Template &&
        GetParam().error.message != "installer is not configured; download it from the enrollment dialog" &&
        GetParam().error.message != "invalid installer profile length") {
        // Failures of finding the slot stop stripping too.
        auto stripped = strip_installer_profile(image);
        ASSERT_FALSE(stripped.has_value());
        EXPECT_EQ(stripped.error(), GetParam().error);
    }
}

Bytes flipped(Bytes image, std::size_t from_end) {
    image[image.size() - from_end] ^= 0x20;
    return image;
}

const InstallerError no_tag = template_error("no Brindlewave tag; use a prepared installer template");
const InstallerError missing_slot = template_error("missing unsigned installer tag");

INSTANTIATE_TEST_SUITE_P(
    Rows, UnsignedSlotRefusal,
    ::testing::Values(
        SlotCase{"Template", [] { return prepared(template_block()); },
                 template_error("installer is not configured; download it from the enrollment dialog")},
        SlotCase{"NoSlotAtAll", [] { return make_pe(); }, missing_slot},
        SlotCase{"FileOf16408Bytes",
                 [] {
                     // Headers, then a slot without its first 513 bytes: the trailer still ends the file.
                     const Bytes slot = unsigned_slot(tag_block(sample_profile_json()));
                     Bytes image = make_pe();
                     image.resize(0x200);
                     image.insert(image.end(), slot.begin() + 513, slot.end());
                     EXPECT_EQ(image.size(), 16408u);
                     return image;
                 },
                 missing_slot},
        SlotCase{"SlotReachingIntoHeaders",
                 [] {
                     // A tiny PE whose whole body is a slot: the slot starts before the security entry ends.
                     Bytes image = unsigned_slot(tag_block(sample_profile_json()));
                     const Bytes headers = make_pe();
                     std::copy(headers.begin(), headers.begin() + 0x200, image.begin());
                     return image;
                 },
                 missing_slot},
        SlotCase{"LastTrailerByte", [] { return flipped(prepared_installer(), 1); }, no_tag},
        SlotCase{"FirstTrailerByte", [] { return flipped(prepared_installer(), 25); }, no_tag},
        SlotCase{"FirstMagicByte", [] { return flipped(prepared_installer(), tag_slot_size); }, no_tag},
        SlotCase{"ByteAfterMagic", [] { return flipped(prepared_installer(), tag_slot_size - 16); }, no_tag},
        SlotCase{"LengthBeyondBlock",
                 [] { return prepared(tag_block(sample_profile_json(), max_tag_profile_length + 1)); },
                 template_error("invalid installer profile length")},
        SlotCase{"LengthFillingBlockHitsTheDecoderLimit",
                 [] { return prepared(tag_block(sample_profile_json(), max_tag_profile_length)); },
                 profile_error("installer profile is too large")},
        SlotCase{"ProfileErrorsKeepTheirKind",
                 [] { return prepared(tag_block(R"({"format":1,"agent":"telegraf")")); },
                 profile_error("invalid installer profile")}),
    [](const auto& info) { return info.param.name; });

TEST(UnsignedSlot, ReadsTheProfileWhateverFollowsIt) {
    Bytes block = tag_block(sample_profile_json());
    std::fill(block.begin() + tag_profile_offset + sample_profile_json().size(), block.end(), 0x7A);
    auto profile = read_installer_profile(prepared(block));
    ASSERT_TRUE(profile.has_value()) << profile.error().display();
    EXPECT_EQ(profile->agent, AgentKind::Telegraf);
    EXPECT_EQ(profile->agent_url, "https://bw.example.test/agent/");
    EXPECT_EQ(profile->enrollment_token, "bwe_0123456789abcdefXYZ");
}

TEST(UnsignedSlot, AcceptsAProfileOfTheDecoderLimit) {
    // Pad the JSON with whitespace up to exactly 12,288 bytes.
    std::string json = sample_profile_json();
    json.resize(max_profile_bytes, ' ');
    auto profile = read_installer_profile(prepared(tag_block(json)));
    ASSERT_TRUE(profile.has_value()) << profile.error().display();
}

TEST(UnsignedSlot, FindsTheBlockAtTheFixedPlace) {
    const Bytes image = prepared_installer();
    auto block = find_unsigned_tag(image, security_entry_offset(image) + 8);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(*block, (TagBlock{image.size() - tag_slot_size, image.size() - 25}));
}

TEST(UnsignedSlot, StrippingLeavesATemplateOfTheSameLength) {
    const Bytes image = prepared_installer();
    auto stripped = strip_installer_profile(image);
    ASSERT_TRUE(stripped.has_value());
    ASSERT_EQ(stripped->size(), image.size());
    const std::size_t block = image.size() - tag_slot_size;
    for (std::size_t i = 0; i < image.size(); ++i) {
        const bool cleared = i >= block + tag_length_offset && i < block + tag_block_size;
        ASSERT_EQ((*stripped)[i], cleared ? 0 : image[i]) << "offset " << i;
    }
    auto again = read_installer_profile(*stripped);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(),
              "installer template: installer is not configured; download it from the enrollment dialog");
}

TEST(UnsignedSlot, StrippingATemplateReturnsAnIdenticalCopy) {
    const Bytes image = prepared(template_block());
    auto stripped = strip_installer_profile(image);
    ASSERT_TRUE(stripped.has_value());
    EXPECT_EQ(*stripped, image);
}

TEST(UnsignedSlot, BlockGuardsRefuseOffsetsOutsideTheImage) {
    const Bytes image = prepared_installer();
    auto overflow = read_block_profile(image, {~0ull - 3, ~0ull});
    ASSERT_FALSE(overflow.has_value());
    EXPECT_EQ(overflow.error(), template_error("invalid PE offset"));
    auto beyond = read_block_profile(image, {image.size() - 20, image.size() + 16364});
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error(), template_error("truncated PE header"));
}

}  // namespace
}  // namespace installer
