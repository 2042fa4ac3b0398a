#include <gtest/gtest.h>

#include <functional>

#include "installer/tag.hpp"
#include "tag/testing/fixture_images.hpp"

namespace installer {
namespace {

using namespace installer::testing;

constexpr std::size_t nt = 0x40;  // e_lfanew of make_pe

struct HeaderCase {
    std::string name;
    std::function<Bytes()> image;
    std::string error;
};

class CertificateDirectoryRefusal : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(CertificateDirectoryRefusal, GivesTheMessageThroughEveryEntryPoint) {
    const Bytes image = GetParam().image();
    const InstallerError expected = template_error(GetParam().error);
    auto directory = read_certificate_directory(image);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error(), expected) << directory.error().message;
    auto profile = read_installer_profile(image);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error(), expected);
    auto stripped = strip_installer_profile(image);
    ASSERT_FALSE(stripped.has_value());
    EXPECT_EQ(stripped.error(), expected);
}

Bytes edited(std::function<void(Bytes&)> edit, PeShape shape = {}) {
    Bytes image = make_pe(shape);
    edit(image);
    return image;
}

// A signed-looking image whose security entry says (offset, size); the file is `size_of_file` long.
Bytes with_table_entry(std::uint32_t offset, std::uint32_t size, std::size_t size_of_file) {
    Bytes image = make_pe();
    image.resize(size_of_file, 0);
    put_u32(image, security_entry_offset(image), offset);
    put_u32(image, security_entry_offset(image) + 4, size);
    return image;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CertificateDirectoryRefusal,
    ::testing::Values(
        HeaderCase{"OneByte", [] { return Bytes{'M'}; }, "not a Windows executable"},
        HeaderCase{"NoMz", [] { return edited([](Bytes& b) { b[1] = 'X'; }); }, "not a Windows executable"},
        HeaderCase{"LargerThan64MiB",
                   [] {
                       Bytes image = make_pe();
                       image.resize(max_image_size + 1, 0);
                       return image;
                   },
                   "not a Windows executable"},
        HeaderCase{"Below64Bytes", [] { return Bytes{'M', 'Z', 0, 0}; }, "truncated PE header"},
        HeaderCase{"LfanewPastEnd", [] { return edited([](Bytes& b) { put_u32(b, 0x3C, b.size() - 23); }); },
                   "PE header out of bounds"},
        HeaderCase{"NoPeSignature", [] { return edited([](Bytes& b) { b[nt + 2] = 1; }); },
                   "not an executable PE image"},
        HeaderCase{"NotMarkedExecutable", [] { return edited([](Bytes& b) { b[nt + 0x16] &= ~0x02; }); },
                   "not an executable PE image"},
        HeaderCase{"Dll", [] { return make_pe({.dll = true}); }, "not an executable PE image"},
        HeaderCase{"OptionalMagicPastEnd",
                   [] {
                       // The PE signature sits in the last 24 bytes, so the magic lies past the end.
                       Bytes image(100, 0);
                       image[0] = 'M';
                       image[1] = 'Z';
                       put_u32(image, 0x3C, 76);
                       image[76] = 'P';
                       image[77] = 'E';
                       image[76 + 0x16] = 0x02;
                       return image;
                   },
                   "truncated PE header"},
        HeaderCase{"RomImage", [] { return edited([](Bytes& b) { put_u16(b, nt + 24, 0x107); }); },
                   "unsupported PE optional header"},
        HeaderCase{"Pe32WithFourDirectories", [] { return make_pe({.pe32_plus = false, .directory_count = 4}); },
                   "missing certificate directory"},
        HeaderCase{"Pe32PlusWithFourDirectories", [] { return make_pe({.directory_count = 4}); },
                   "missing certificate directory"},
        HeaderCase{"CountBelowFiveInALongOptionalHeader",
                   [] { return edited([](Bytes& b) { put_u32(b, nt + 24 + 108, 4); }); },
                   "missing certificate directory"},
        HeaderCase{"DirectoriesPastEnd", [] { return edited([](Bytes& b) { b.resize(nt + 130); }); },
                   "truncated PE header"},
        HeaderCase{"SecurityEntryPastEnd", [] { return edited([](Bytes& b) { b.resize(nt + 136 + 36); }); },
                   "truncated PE header"},
        HeaderCase{"TableInsideTheHeaders", [] { return with_table_entry(0x40, 0x800 - 0x40, 0x800); },
                   "certificate table must end the signed executable"},
        HeaderCase{"TableNotAligned", [] { return with_table_entry(0x404, 0x404, 0x808); },
                   "certificate table must end the signed executable"},
        HeaderCase{"TableBelowEightBytes", [] { return with_table_entry(0x400, 4, 0x404); },
                   "certificate table must end the signed executable"},
        HeaderCase{"TableEndingOneByteEarly", [] { return with_table_entry(0x400, 0x10, 0x411); },
                   "certificate table must end the signed executable"},
        HeaderCase{"SizeOnly", [] { return with_table_entry(0, 0x10, 0x410); },
                   "certificate table must end the signed executable"}),
    [](const auto& info) { return info.param.name; });

TEST(CertificateDirectory, UnsignedImageHasNoTable) {
    for (PeShape shape : {PeShape{}, PeShape{.pe32_plus = false}, PeShape{.directory_count = 5}}) {
        const Bytes image = make_pe(shape);
        auto directory = read_certificate_directory(image);
        ASSERT_TRUE(directory.has_value()) << directory.error().message;
        EXPECT_FALSE(directory->has_table());
        EXPECT_EQ(directory->security_entry, security_entry_offset(image));
    }
}

TEST(CertificateDirectory, TableThatEndsTheImage) {
    const Bytes image = with_table_entry(0x400, 0x18, 0x418);
    auto directory = read_certificate_directory(image);
    ASSERT_TRUE(directory.has_value()) << directory.error().message;
    EXPECT_EQ(directory->table, (ByteRange{0x400, 0x418}));
}

}  // namespace
}  // namespace installer
