#pragma once
// The tag certificate added to a signature that has none: head, tag block, tail make one X.509 v3
// certificate, "CN=Brindlewave installer tag", self-signed with a throwaway key that was deleted
// once it had signed (tools/tag/make-tag-certificate.sh). One fixed certificate rather than a
// fresh key per installer: nothing verifies the tag certificate, and its own signature no longer
// matches once a profile fills the block (as for every template tagged after signing), so a fresh
// key would only make each output differ and bring a cryptography library into the tool; with a
// fixed one the same input always gives the same output.

#include <cstdint>
#include <span>
#include <vector>

#include "installer/tag.hpp"

namespace installer {

std::span<const std::uint8_t> tag_certificate_head();  // the DER up to the tag block
std::span<const std::uint8_t> tag_certificate_tail();  // the DER after it

// The whole certificate with `block` as its tag extension's value.
std::vector<std::uint8_t> tag_certificate(const TagBlockBytes& block);

}  // namespace installer
