#pragma once
// Punycode (RFC 3492), the ASCII-compatible encoding of the labels after "xn--".

#include <optional>
#include <string>
#include <string_view>

namespace installer::idna {

// Decodes the part after "xn--"; nothing when it is not valid Punycode (a bad digit, a
// non-ASCII character, an overflow of the 32-bit state, or a result beyond U+10FFFF).
std::optional<std::u32string> punycode_decode(std::string_view encoded);

// Encodes code points; nothing when the 32-bit state would overflow.
std::optional<std::string> punycode_encode(std::u32string_view text);

}  // namespace installer::idna
