#include "utf8.hpp"

namespace installer::url {

namespace {

struct Sequence {
    std::size_t length;         // total bytes of a sequence with this lead byte
    unsigned char second_low;   // allowed range of the second byte (narrower after E0, ED, F0, F4)
    unsigned char second_high;
};

std::optional<Sequence> sequence_for(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return Sequence{2, 0x80, 0xBF};
    if (lead == 0xE0) return Sequence{3, 0xA0, 0xBF};
    if (lead == 0xED) return Sequence{3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return Sequence{3, 0x80, 0xBF};
    if (lead == 0xF0) return Sequence{4, 0x90, 0xBF};
    if (lead == 0xF4) return Sequence{4, 0x80, 0x8F};
    if (lead >= 0xF1 && lead <= 0xF3) return Sequence{4, 0x80, 0xBF};
    return std::nullopt;
}

}  // namespace

std::optional<DecodedCodePoint> decode_code_point(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return DecodedCodePoint{lead, 1};
    const auto sequence = sequence_for(lead);
    if (!sequence || text.size() < sequence->length) return std::nullopt;
    char32_t value = lead & (0xFF >> (sequence->length + 1));
    for (std::size_t i = 1; i < sequence->length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const unsigned char low = i == 1 ? sequence->second_low : 0x80;
        const unsigned char high = i == 1 ? sequence->second_high : 0xBF;
        if (byte < low || byte > high) return std::nullopt;
        value = (value << 6) | (byte & 0x3F);
    }
    return DecodedCodePoint{value, sequence->length};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const auto decoded = decode_code_point(text);
        if (!decoded) return false;
        text.remove_prefix(decoded->length);
    }
    return true;
}

}  // namespace installer::url
