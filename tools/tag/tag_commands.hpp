#pragma once
// What brindlewave-tag does, as functions of bytes: the profile file in the form installers
// carry, the signing step's extension section, and the texts that `read` and `locate` print.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "installer/profile.hpp"
#include "installer/tag.hpp"

namespace tag_tool {

// The profile file's JSON, checked by the installer's own rules, in the compact form written into tags.
std::expected<std::string, std::string> canonical_profile(std::span<const std::uint8_t> profile_file);

// An OpenSSL extension section (named `section`) adding the tag extension, non-critical, to a certificate.
std::string openssl_extension_section(std::span<const std::uint8_t> block, const std::string& section);

// The profile as JSON with the enrollment token reduced to its prefix and length.
std::string masked_profile_json(const installer::Profile& profile);

// One line of JSON: {"form":"signed"|"unsigned","block_offset":N,"block_size":16384,"file_size":N}.
std::string location_json(const installer::TagLocation& location, std::uint64_t file_size);

}  // namespace tag_tool
