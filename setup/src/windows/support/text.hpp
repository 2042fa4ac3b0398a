#pragma once
// Win32 text (UTF-16) to the program's 8-bit text and back, lossless (see wtf8.hpp).

#include <string>
#include <string_view>

#include "wtf8.hpp"

namespace setup {

inline std::string narrow(std::wstring_view text) {
    return wtf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

inline std::wstring wide(std::string_view text) {
    std::u16string converted = utf16_from_wtf8(text);
    return std::wstring(converted.begin(), converted.end());
}

}  // namespace setup
