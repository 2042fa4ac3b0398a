#pragma once
// What brindlewave-tag does, as functions of bytes: writing a profile into an unsigned template,
// the signing step's extension section, and the masked view of a profile that `read` prints.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "installer/profile.hpp"

namespace tag_tool {

using Bytes = std::vector<std::uint8_t>;

// The profile file's JSON, checked by the installer's own rules, in the compact form written into tags.
std::expected<std::string, std::string> canonical_profile(std::span<const std::uint8_t> profile_file);

// A 16,384-byte tag block carrying the profile.
Bytes make_tag_block(const std::string& profile);

// A copy of an unsigned template (or prepared installer) whose slot carries `profile`.
std::expected<Bytes, std::string> write_unsigned_tag(std::span<const std::uint8_t> image, const std::string& profile);

// An OpenSSL extension section (named `section`) adding the tag extension, non-critical, to a certificate.
std::string openssl_extension_section(const Bytes& block, const std::string& section);

// The profile as JSON with the enrollment token reduced to its prefix and length.
std::string masked_profile_json(const installer::Profile& profile);

}  // namespace tag_tool
