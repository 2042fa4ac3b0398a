#pragma once
// Steps of the tag search that writing needs beyond find_tag_block: which certificate carries the
// block, and what the signatures say about their certificates. Used only inside the library.

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "installer/tag.hpp"

namespace installer {

struct FoundTag {
    TagBlock block;
    std::optional<DerElement> certificate;  // the certificate that carries it; none in an unsigned installer
};

// find_tag_block, keeping the carrying certificate.
std::expected<FoundTag, InstallerError> search_tag(std::span<const std::uint8_t> image);

// The SignedData fields of one signature blob (version, digests, content, certificates, ...,
// signerInfos), checked as read_signed_data checks them.
std::expected<std::vector<DerElement>, InstallerError> read_signed_data_fields(std::span<const std::uint8_t> image,
                                                                               ByteRange blob);

// Refuses when a signature of the image depends on `certificate` (see locate_writable_tag).
std::expected<void, InstallerError> check_tag_certificate_is_free(std::span<const std::uint8_t> image,
                                                                  const DerElement& certificate);

}  // namespace installer
