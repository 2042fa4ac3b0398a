#pragma once
// UTF-8 to code points and back, for host-name processing.

#include <string>
#include <string_view>

namespace installer::idna {

// Decodes UTF-8; each ill-formed sequence becomes U+FFFD, as the URL host parser's decoding does.
std::u32string decode_utf8(std::string_view bytes);

void append_utf8(char32_t cp, std::string& out);

}  // namespace installer::idna
