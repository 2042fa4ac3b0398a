#include "percent_encoding.hpp"

#include "ascii.hpp"

namespace installer::url {

bool in_encode_set(unsigned char byte, EncodeSet set) {
    if (byte < 0x20 || byte > 0x7E) return true;
    std::string_view extra;
    switch (set) {
        case EncodeSet::C0Control: extra = ""; break;
        case EncodeSet::Fragment: extra = " \"<>`"; break;
        case EncodeSet::Query: extra = " \"#<>"; break;
        case EncodeSet::SpecialQuery: extra = " \"#<>'"; break;
        case EncodeSet::Path: extra = " \"#<>?^`{}"; break;
        case EncodeSet::Userinfo: extra = " \"#<>?^`{}/:;=@[\\]|"; break;
    }
    return extra.find(static_cast<char>(byte)) != std::string_view::npos;
}

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
    if (!in_encode_set(byte, set)) {
        out += static_cast<char>(byte);
        return;
    }
    constexpr std::string_view digits = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) append_percent_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace installer::url
