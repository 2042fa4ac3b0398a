#pragma once
// UTF-8 checks for the URL parser and the listener text check.

#include <cstddef>
#include <optional>
#include <string_view>

namespace installer::url {

struct DecodedCodePoint {
    char32_t value;
    std::size_t length;  // bytes taken from the text
};

// The scalar value at the start of a non-empty text, or nullopt when the bytes there are not
// well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::optional<DecodedCodePoint> decode_code_point(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace installer::url
