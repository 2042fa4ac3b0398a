#include <gtest/gtest.h>

#include "installer/tag.hpp"
#include "tag/testing/signing_kit.hpp"

namespace installer {
namespace {

using namespace installer::testing;

// The Windows build appends the empty slot to setup.exe: the shipped file is a template.
TEST(ShippedSetup, EndsWithAnEmptyTagSlot) {
    const fs::path exe = fs::path(BW_WINDOWS_BUILD_DIR) / "setup" / "setup.exe";
    if (!fs::exists(exe)) GTEST_SKIP() << exe << " is not built (build the windows preset first)";
    const Bytes image = read_file(exe);

    auto directory = read_certificate_directory(image);
    ASSERT_TRUE(directory.has_value()) << directory.error().message;
    ASSERT_FALSE(directory->has_table());
    auto block = find_unsigned_tag(image, directory->security_entry + 8);
    ASSERT_TRUE(block.has_value()) << block.error().message;
    EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(block->start + tag_length_offset),
                            image.begin() + static_cast<std::ptrdiff_t>(block->end), [](auto b) { return b == 0; }))
        << "length and fill are zero";

    auto profile = read_installer_profile(image);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error().display(),
              "installer template: installer is not configured; download it from the enrollment dialog");
    auto stripped = strip_installer_profile(image);
    ASSERT_TRUE(stripped.has_value());
    EXPECT_TRUE(*stripped == image);
}

}  // namespace
}  // namespace installer
