#pragma once
// Percent-encoding and -decoding of the URL Standard. The parser works on UTF-8 bytes: every
// set holds all bytes above 0x7E, so encoding a code point is encoding each of its bytes.

#include <string>
#include <string_view>

namespace installer::url {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends the byte, as "%XX" (upper-case hex) when it is in the set.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);

std::string percent_encode(std::string_view bytes, EncodeSet set);

// "%XX" with two hex digits becomes the byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace installer::url
