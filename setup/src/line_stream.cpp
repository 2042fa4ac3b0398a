#include "line_stream.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace setup {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or of its maximal ill-formed
// subpart as a negative number (at least one byte).
std::ptrdiff_t utf8_sequence(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;       // no overlong forms
        else if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        else if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    std::size_t taken = 1;
    for (; taken < length && taken < bytes.size(); ++taken) {
        unsigned char b = byte(taken);
        bool fits = taken == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!fits) break;
    }
    return taken == length ? static_cast<std::ptrdiff_t>(length) : -static_cast<std::ptrdiff_t>(taken);
}

bool is_ascii(std::string_view bytes) {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        high |= word;
    }
    for (; i < bytes.size(); ++i) high |= static_cast<unsigned char>(bytes[i]);
    return (high & 0x8080808080808080ull) == 0;
}

// One line without its line feed and the one carriage return before it.
void add_line(std::string_view line, std::vector<SetupEvent>& lines) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_ascii(line)) lines.emplace_back(Output{std::string(line)});
    else lines.emplace_back(Output{repair_utf8(line)});
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::ptrdiff_t n = utf8_sequence(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            out.append(replacement_character);
            bytes.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return out;
}

void forward_lines(ByteReader& reader, const EventSender& sender) {
    std::array<char, line_read_buffer_size> buffer;
    std::string line;
    std::vector<SetupEvent> lines;  // the lines completed by one read go out together
    for (;;) {
        std::optional<std::size_t> got = reader.read(buffer);
        if (!got) return;  // a read error ends this stream; the partial line is dropped with it
        if (*got == 0) break;
        std::string_view chunk(buffer.data(), *got);
        while (!chunk.empty()) {
            const void* found = std::memchr(chunk.data(), '\n', chunk.size());
            if (!found) {
                line.append(chunk);
                break;
            }
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data()) + 1;
            if (line.empty()) {
                add_line(chunk.substr(0, end), lines);  // the common case: the whole line is in this read
            } else {
                line.append(chunk.substr(0, end));
                add_line(line, lines);
                line.clear();
            }
            chunk.remove_prefix(end);
        }
        sender.send_all(lines);
    }
    if (!line.empty()) add_line(line, lines);
    sender.send_all(lines);
}

}  // namespace setup
