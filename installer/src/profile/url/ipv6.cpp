#include "ipv6.hpp"

#include <utility>

#include "ascii.hpp"

namespace installer::url {

namespace {

class Ipv6Reader {
public:
    explicit Ipv6Reader(std::string_view text) : text_(text) {}

    std::optional<Ipv6Address> read() {
        if (at() == ':') {
            if (!starts_with_at(1, ':')) return std::nullopt;
            pointer_ += 2;
            compress_ = ++piece_index_;
        }
        while (!at_end()) {
            if (piece_index_ == 8) return std::nullopt;
            if (at() == ':') {
                if (compress_) return std::nullopt;
                ++pointer_;
                compress_ = ++piece_index_;
                continue;
            }
            unsigned value = 0;
            std::size_t length = 0;
            while (length < 4 && !at_end() && is_ascii_hex_digit(at())) {
                value = value * 0x10 + hex_digit_value(at());
                ++pointer_;
                ++length;
            }
            if (!at_end() && at() == '.') {
                if (length == 0) return std::nullopt;
                pointer_ -= length;
                return read_ipv4_tail() ? finish() : std::nullopt;
            }
            if (!at_end() && at() == ':') {
                ++pointer_;
                if (at_end()) return std::nullopt;
            } else if (!at_end()) {
                return std::nullopt;
            }
            address_[piece_index_++] = static_cast<std::uint16_t>(value);
        }
        return finish();
    }

private:
    bool at_end() const { return pointer_ >= text_.size(); }
    char at() const { return at_end() ? '\0' : text_[pointer_]; }
    bool starts_with_at(std::size_t offset, char c) const {
        return pointer_ + offset < text_.size() && text_[pointer_ + offset] == c;
    }

    // Four dotted decimal numbers (no leading zeros) filling the last two pieces.
    bool read_ipv4_tail() {
        if (piece_index_ > 6) return false;
        int numbers_seen = 0;
        while (!at_end()) {
            if (numbers_seen > 0) {
                if (at() != '.' || numbers_seen >= 4) return false;
                ++pointer_;
            }
            if (at_end() || !is_ascii_digit(at())) return false;
            int piece = -1;
            while (!at_end() && is_ascii_digit(at())) {
                const int number = at() - '0';
                if (piece == -1)
                    piece = number;
                else if (piece == 0)
                    return false;
                else
                    piece = piece * 10 + number;
                if (piece > 255) return false;
                ++pointer_;
            }
            address_[piece_index_] = static_cast<std::uint16_t>(address_[piece_index_] * 0x100 + piece);
            ++numbers_seen;
            if (numbers_seen == 2 || numbers_seen == 4) ++piece_index_;
        }
        return numbers_seen == 4;
    }

    std::optional<Ipv6Address> finish() {
        if (compress_) {
            std::size_t swaps = piece_index_ - *compress_;
            piece_index_ = 7;
            while (piece_index_ != 0 && swaps > 0) {
                std::swap(address_[piece_index_], address_[*compress_ + swaps - 1]);
                --piece_index_;
                --swaps;
            }
        } else if (piece_index_ != 8) {
            return std::nullopt;
        }
        return address_;
    }

    std::string_view text_;
    std::size_t pointer_ = 0;
    Ipv6Address address_{};
    std::size_t piece_index_ = 0;
    std::optional<std::size_t> compress_;
};

}  // namespace

std::optional<Ipv6Address> parse_ipv6(std::string_view text) { return Ipv6Reader(text).read(); }

std::string serialise_ipv6(const Ipv6Address& address) {
    // The first longest run of zero pieces, when it is at least two long.
    std::optional<std::size_t> compress;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) ++run;
        if (run > best_length) {
            best_length = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string piece;
        for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4)
            piece.insert(piece.begin(), digits[value & 0xF]);
        out += piece;
        if (i != 7) out += ':';
    }
    return out;
}

}  // namespace installer::url
