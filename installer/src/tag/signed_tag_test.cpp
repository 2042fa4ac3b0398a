#include <gtest/gtest.h>

#include <functional>

#include "installer/tag.hpp"
#include "tag/testing/fixture_images.hpp"

namespace installer {
namespace {

using namespace installer::testing;

const InstallerError no_tag = untagged_signature_error;

Bytes tagged_certificate() { return certificate({basic_constraints(), tag_extension(tag_block(sample_profile_json()))}); }
Bytes plain_certificate() { return certificate({basic_constraints()}); }
Bytes one_signature(const std::vector<Bytes>& certificates) { return signed_data(certificates); }
Bytes signed_image(std::initializer_list<CertificateEntry> entries) { return with_certificates(make_pe(), entries); }
Bytes signed_with(const std::vector<Bytes>& certificates, std::size_t inner_padding = 0) {
    return signed_image({{.content = one_signature(certificates), .inner_padding = inner_padding}});
}

// Replaces the first occurrence of `from` (a DER fragment) in `image` by `to` of the same length.
Bytes replaced(Bytes image, const Bytes& from, const Bytes& to) {
    auto at = std::search(image.begin(), image.end(), from.begin(), from.end());
    EXPECT_NE(at, image.end());
    EXPECT_EQ(from.size(), to.size());
    std::copy(to.begin(), to.end(), at);
    return image;
}

TEST(SignedTag, ReadsTheProfileFromTheTagCertificate) {
    // Padding zeros inside bCertificate (as osslsigncode writes) and after dwLength (as other signers do).
    for (std::size_t inner : {0u, 5u, 8u}) {
        const Bytes image = signed_with({plain_certificate(), tagged_certificate(), plain_certificate()}, inner);
        auto profile = read_installer_profile(image);
        ASSERT_TRUE(profile.has_value()) << inner << ": " << profile.error().display();
        EXPECT_EQ(profile->enrollment_token, "bwe_0123456789abcdefXYZ");
    }
}

TEST(SignedTag, IgnoresAnUnsignedSlotInASignedImage) {
    const Bytes with_slot = concat({make_pe(), unsigned_slot(tag_block(sample_profile_json()))});
    const Bytes image = with_certificates(with_slot, {{.content = one_signature({plain_certificate()})}});
    auto profile = read_installer_profile(image);
    ASSERT_FALSE(profile.has_value());
    EXPECT_EQ(profile.error(), no_tag);
}

TEST(SignedTag, OnlyTheFirstTagExtensionOfACertificateCounts) {
    const Bytes other_block = tag_block(R"({"format":2})");
    const Bytes image = signed_with({certificate({tag_extension(tag_block(sample_profile_json())),
                                                  tag_extension(other_block)})});
    auto profile = read_installer_profile(image);
    ASSERT_TRUE(profile.has_value()) << profile.error().display();
    EXPECT_EQ(profile->agent, AgentKind::Telegraf);
}

TEST(SignedTag, StrippingZeroesOnlyTheBlockAfterItsMagic) {
    const Bytes image = signed_with({plain_certificate(), tagged_certificate()});
    auto block = find_tag_block(image);
    ASSERT_TRUE(block.has_value());
    auto stripped = strip_installer_profile(image);
    ASSERT_TRUE(stripped.has_value());
    ASSERT_EQ(stripped->size(), image.size());
    for (std::size_t i = 0; i < image.size(); ++i) {
        const bool cleared = i >= block->start + 17 && i < block->end;
        ASSERT_EQ((*stripped)[i], cleared ? 0 : image[i]) << "offset " << i;
    }
    auto again = read_installer_profile(*stripped);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "installer is not configured; download it from the enrollment dialog");
}

struct SignedCase {
    std::string name;
    std::function<Bytes()> image;
    InstallerError error;
};

class SignedTagRefusal : public ::testing::TestWithParam<SignedCase> {};

TEST_P(SignedTagRefusal, GivesTheMessage) {
    const Bytes image = GetParam().image();
    auto block = find_tag_block(image);
    ASSERT_FALSE(block.has_value());
    EXPECT_EQ(block.error(), GetParam().error) << block.error().message;
    auto stripped = strip_installer_profile(image);
    ASSERT_FALSE(stripped.has_value());
    EXPECT_EQ(stripped.error(), GetParam().error);
}

// The certificate table of a one-entry image with its alignment padding cut off and the size fixed.
Bytes without_trailing_padding(Bytes image, std::size_t padding) {
    image.resize(image.size() - padding);
    const std::size_t entry = security_entry_offset(image);
    put_u32(image, entry + 4, get_u32(image, entry + 4) - padding);
    return image;
}

// A tagged image whose one entry ends 3 bytes before a multiple of 8 (zeros inside bCertificate make it so).
Bytes unaligned_tagged_image() {
    const Bytes signature = one_signature({tagged_certificate()});
    const std::size_t inner = (8 + 5 - (8 + signature.size()) % 8) % 8;
    return signed_image({{.content = signature, .inner_padding = inner}});
}

Bytes tag_value_of_size(std::size_t size) { return tag_block(sample_profile_json(), 0, size); }

Bytes signed_data_with_fields(const std::vector<Bytes>& fields) {
    Bytes body;
    for (const Bytes& f : fields) body.insert(body.end(), f.begin(), f.end());
    return der_seq({signed_data_oid(), der(0xA0, der(0x30, body))});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SignedTagRefusal,
    ::testing::Values(
        SignedCase{"NoTagCertificate", [] { return signed_with({plain_certificate()}); }, no_tag},
        SignedCase{"NoCertificatesAtAll", [] { return signed_with({}); }, no_tag},
        SignedCase{"CriticalTagExtension",
                   [] { return signed_with({certificate({tag_extension(tag_block(sample_profile_json()), true)})}); },
                   no_tag},
        SignedCase{"TagValueOf16383Bytes", [] { return signed_with({certificate({tag_extension(tag_value_of_size(16383))})}); },
                   no_tag},
        SignedCase{"TagValueOf16385Bytes", [] { return signed_with({certificate({tag_extension(tag_value_of_size(16385))})}); },
                   no_tag},
        SignedCase{"TagValueWithoutMagic",
                   [] {
                       Bytes value = tag_block(sample_profile_json());
                       value[16] = 1;
                       return signed_with({certificate({tag_extension(value)})});
                   },
                   no_tag},
        SignedCase{"TwoTaggedCertificatesInOneSignature",
                   [] { return signed_with({tagged_certificate(), plain_certificate(), tagged_certificate()}); },
                   template_error("ambiguous installer tags")},
        SignedCase{"TwoSignaturesEachTagged",
                   [] {
                       return signed_image({{.content = one_signature({tagged_certificate()})},
                                            {.content = one_signature({tagged_certificate()})}});
                   },
                   template_error("ambiguous installer tags")},
        SignedCase{"OnlyOtherEntryTypes",
                   [] {
                       return signed_image({{.content = one_signature({tagged_certificate()}), .type = 0x0001},
                                            {.content = one_signature({tagged_certificate()}), .revision = 0x0100}});
                   },
                   template_error("missing Authenticode signature")},
        SignedCase{"EntryLengthBelowHeader",
                   [] {
                       Bytes image = signed_with({tagged_certificate()});
                       put_u32(image, get_u32(image, security_entry_offset(image)), 7);
                       return image;
                   },
                   template_error("invalid WIN_CERTIFICATE length")},
        SignedCase{"EntryLengthPastTable",
                   [] {
                       Bytes image = signed_with({tagged_certificate()});
                       const std::size_t table = get_u32(image, security_entry_offset(image));
                       put_u32(image, table, static_cast<std::uint32_t>(image.size() - table + 1));
                       return image;
                   },
                   template_error("invalid WIN_CERTIFICATE length")},
        SignedCase{"NonZeroAlignmentPadding",
                   [] {
                       Bytes image = unaligned_tagged_image();
                       image.back() = 1;
                       return image;
                   },
                   template_error("invalid certificate alignment padding")},
        SignedCase{"AlignmentPaddingPastTable",
                   [] {
                       // The table ends with the entry, before its next multiple of 8.
                       return without_trailing_padding(unaligned_tagged_image(), 3);
                   },
                   template_error("invalid certificate alignment padding")},
        SignedCase{"NonZeroByteAfterContentInfo",
                   [] {
                       Bytes image = signed_with({tagged_certificate()}, 8);
                       const std::size_t table = get_u32(image, security_entry_offset(image));
                       image[table + get_u32(image, table) - 1] = 1;
                       return image;
                   },
                   template_error("invalid signed-data envelope")},
        SignedCase{"BlobNotASequence",
                   [] { return signed_image({{.content = der(0x31, one_signature({tagged_certificate()}))}}); },
                   template_error("invalid signed-data envelope")},
        SignedCase{"ContentTypeIsData",
                   [] {
                       return replaced(signed_with({tagged_certificate()}), signed_data_oid(),
                                       oid({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}));
                   },
                   template_error("not PKCS#7 signed data")},
        SignedCase{"ContentInfoOfThreeFields",
                   [] {
                       return signed_image({{.content = der_seq({signed_data_oid(), der(0xA0, der_seq({})), der_seq({})})}});
                   },
                   template_error("not PKCS#7 signed data")},
        SignedCase{"ExplicitContentOfTwoSequences",
                   [] { return signed_image({{.content = der_seq({signed_data_oid(), der(0xA0, concat({der_seq({}), der_seq({})}))})}}); },
                   template_error("invalid PKCS#7 content")},
        SignedCase{"SignedDataWithoutCertificates",
                   [] {
                       return signed_image({{.content = signed_data_with_fields({der(0x02, {1}), der(0x31, {}), der_seq({}),
                                                                                 der(0x31, {}), der(0x31, {})})}});
                   },
                   template_error("missing PKCS#7 certificates")},
        SignedCase{"SignedDataOfFourFields",
                   [] {
                       return signed_image({{.content = signed_data_with_fields({der(0x02, {1}), der(0x31, {}), der_seq({}),
                                                                                 der(0xA0, tagged_certificate())})}});
                   },
                   template_error("missing PKCS#7 certificates")},
        SignedCase{"CertificateNotASequence",
                   [] { return signed_with({tagged_certificate(), der(0x31, {})}); },
                   template_error("invalid X.509 certificate")},
        SignedCase{"CertificateWithoutBody", [] { return signed_with({tagged_certificate(), der_seq({})}); },
                   template_error("invalid X.509 body")},
        SignedCase{"CertificateBodyNotASequence",
                   [] { return signed_with({der_seq({der(0x02, {1}), der_seq({})})}); },
                   template_error("invalid X.509 body")},
        SignedCase{"ExtensionsOfTwoSequences",
                   [] {
                       return signed_with({der_seq({der_seq({der(0x02, {1}), der(0xA3, concat({der_seq({}), der_seq({})}))})})});
                   },
                   template_error("invalid X.509 extensions")},
        SignedCase{"MalformedDerInACertificateAfterTheTag",
                   [] { return signed_with({tagged_certificate(), der_seq({Bytes{0x30, 0x81, 0x05, 0, 0, 0, 0, 0}})}); },
                   template_error("non-minimal DER length")}),
    [](const auto& info) { return info.param.name; });

TEST(SignedTag, SkipsOtherEntryTypesBeforeTheSignature) {
    const Bytes image = signed_image({{.content = Bytes(13, 0xEE), .type = 0x0001},
                                      {.content = one_signature({tagged_certificate()})}});
    auto profile = read_installer_profile(image);
    ASSERT_TRUE(profile.has_value()) << profile.error().display();
}

TEST(SignedTag, ListsEveryAuthenticodeBlobInFileOrder) {
    const Bytes first = one_signature({plain_certificate()});
    const Bytes image = signed_image({{.content = first, .inner_padding = 3},
                                      {.content = Bytes(9, 1), .type = 0x0001},
                                      {.content = one_signature({tagged_certificate()})}});
    auto directory = read_certificate_directory(image);
    ASSERT_TRUE(directory.has_value());
    auto blobs = list_signatures(image, directory->table.start, directory->table.end);
    ASSERT_TRUE(blobs.has_value()) << blobs.error().message;
    ASSERT_EQ(blobs->size(), 2u);
    EXPECT_EQ((*blobs)[0], (ByteRange{directory->table.start + 8, directory->table.start + 8 + first.size() + 3}));
    EXPECT_EQ(image[(*blobs)[1].start], 0x30);
    auto certificates = read_signed_data(image, (*blobs)[1]);
    ASSERT_TRUE(certificates.has_value()) << certificates.error().message;
    EXPECT_EQ(certificates->tag, 0xA0);
}

}  // namespace
}  // namespace installer
