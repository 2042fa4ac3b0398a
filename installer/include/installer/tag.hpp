#pragma once
// Where the profile sits in an installer file: the unsigned tag slot at the end of the file, or a
// certificate extension inside the Authenticode signature. Every function reads the image in place
// (offsets into the one buffer) and touches only the PE headers and the slot or the certificate
// table; only strip_installer_profile and write_installer_profile copy it, once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "installer/der.hpp"
#include "installer/error.hpp"
#include "installer/profile.hpp"

namespace installer {

// The tag block: magic, 0x00, 32-bit little-endian profile length, profile, fill.
inline constexpr std::size_t tag_block_size = 16384;
inline constexpr std::string_view tag_magic{"BrindlewaveSetup\0", 17};  // with its 0x00: identifies a block
inline constexpr std::size_t tag_length_offset = 17;
inline constexpr std::size_t tag_profile_offset = 21;
inline constexpr std::size_t max_tag_profile_length = tag_block_size - tag_profile_offset;  // 16,363

// The unsigned tag slot that ends an unsigned installer: the block, then the trailer with its 0x00.
inline constexpr std::string_view tag_trailer{"BrindlewaveUnsignedSetup\0", 25};
inline constexpr std::size_t tag_slot_size = tag_block_size + tag_trailer.size();  // 16,409

// Content of the tag extension's OID, 1.3.6.1.4.1.11129.2.1.999.
inline constexpr std::array<std::uint8_t, 11> tag_extension_oid{0x2B, 0x06, 0x01, 0x04, 0x01, 0xD6,
                                                                0x79, 0x02, 0x01, 0x87, 0x67};
inline constexpr std::string_view tag_extension_oid_text = "1.3.6.1.4.1.11129.2.1.999";

inline constexpr std::uint64_t max_image_size = 64ull * 1024 * 1024;

// A located tag block as file offsets, end exclusive (end - start == tag_block_size).
struct TagBlock {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const TagBlock&, const TagBlock&) = default;
};

// A byte range of the image, end exclusive.
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct CertificateDirectory {
    ByteRange table;                      // {0, 0} when the image has no certificate table
    std::uint64_t security_entry = 0;     // file offset of the security data-directory entry (8 bytes)
    bool has_table() const { return table.start != 0 || table.end != 0; }
    friend bool operator==(const CertificateDirectory&, const CertificateDirectory&) = default;
};

// Unsigned form. `security_entry_end` is the file offset just past the security directory entry.
std::expected<TagBlock, InstallerError> find_unsigned_tag(std::span<const std::uint8_t> image,
                                                          std::uint64_t security_entry_end);
std::expected<Profile, InstallerError> read_block_profile(std::span<const std::uint8_t> image, TagBlock block);
// A copy of the image with the block's length, profile and fill zeroed (offsets 17 to the end).
std::vector<std::uint8_t> clear_tag_block(std::span<const std::uint8_t> image, TagBlock block);

// Signed form.
std::expected<CertificateDirectory, InstallerError> read_certificate_directory(std::span<const std::uint8_t> image);
// The bCertificate ranges of the Authenticode (revision 2.0, PKCS#7) entries, in file order.
std::expected<std::vector<ByteRange>, InstallerError> list_signatures(std::span<const std::uint8_t> image,
                                                                      std::uint64_t table_start,
                                                                      std::uint64_t table_end);
// The certificates field ([0]) of the SignedData in one signature blob.
std::expected<DerElement, InstallerError> read_signed_data(std::span<const std::uint8_t> image, ByteRange blob);

// Either form, decided by the security directory.
std::expected<TagBlock, InstallerError> find_tag_block(std::span<const std::uint8_t> image);

// Finds the tag block (signed or unsigned form) and decodes its profile.
std::expected<Profile, InstallerError> read_installer_profile(std::span<const std::uint8_t> image);

// A copy of the image whose tag block no longer carries a profile (the removal program's bytes).
std::expected<std::vector<std::uint8_t>, InstallerError> strip_installer_profile(std::span<const std::uint8_t> image);

// ---- Writing a profile (the tag tool and download servers; setup itself never writes one) ----

using TagBlockBytes = std::array<std::uint8_t, tag_block_size>;

// The tag block carrying `profile`, refused unless decode_profile accepts the bytes: nothing is
// written that setup could not read.
std::expected<TagBlockBytes, InstallerError> make_tag_block(std::span<const std::uint8_t> profile);
// The block a template carries: magic, 0x00, profile length 0, zero fill.
TagBlockBytes template_tag_block();

enum class TagForm { Unsigned, Signed };

struct TagLocation {
    TagForm form = TagForm::Unsigned;
    TagBlock block;
    friend bool operator==(const TagLocation&, const TagLocation&) = default;
};

// The tag block that a profile may be written into: find_tag_block, and for a signed installer
// also a refusal when the certificate carrying the block is one the signature depends on (the
// signer's certificate, or one that issued another certificate of the signature), since writing
// there would break verification. The tag certificate itself lies outside what Authenticode signs.
std::expected<TagLocation, InstallerError> locate_writable_tag(std::span<const std::uint8_t> image);

// A copy of the image whose tag block carries `profile` (offsets 17 to the block's end: length,
// profile, zero fill); nothing else changes. Writing over an earlier profile is allowed.
std::expected<std::vector<std::uint8_t>, InstallerError> write_installer_profile(std::span<const std::uint8_t> image,
                                                                                 std::span<const std::uint8_t> profile);

}  // namespace installer
