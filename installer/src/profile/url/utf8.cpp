#include "utf8.hpp"

namespace installer::url {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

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

// The number of bytes of a well-formed prefix of a multi-byte sequence (at least the lead byte),
// and whether the sequence is complete.
struct Scan {
    std::size_t taken;
    bool complete;
    char32_t value;
};

Scan scan(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return {1, true, lead};
    const auto sequence = sequence_for(lead);
    if (!sequence) return {1, false, 0};
    char32_t value = lead & (0xFF >> (sequence->length + 1));
    for (std::size_t i = 1; i < sequence->length; ++i) {
        if (i >= text.size()) return {i, false, 0};
        const auto byte = static_cast<unsigned char>(text[i]);
        const unsigned char low = i == 1 ? sequence->second_low : 0x80;
        const unsigned char high = i == 1 ? sequence->second_high : 0xBF;
        if (byte < low || byte > high) return {i, false, 0};
        value = (value << 6) | (byte & 0x3F);
    }
    return {sequence->length, true, value};
}

}  // namespace

std::optional<DecodedCodePoint> decode_code_point(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const Scan result = scan(text);
    if (!result.complete) return std::nullopt;
    return DecodedCodePoint{result.value, result.taken};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Scan result = scan(text);
        if (!result.complete) return false;
        text.remove_prefix(result.taken);
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Scan result = scan(bytes);
        if (result.complete)
            out.append(bytes.substr(0, result.taken));
        else
            out.append(replacement_character);
        bytes.remove_prefix(result.taken);
    }
    return out;
}

}  // namespace installer::url
