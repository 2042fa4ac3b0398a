#include "punycode.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace installer::idna {
namespace {

constexpr std::uint32_t base = 36, t_min = 1, t_max = 26, skew = 38, damp = 700;
constexpr std::uint32_t initial_bias = 72, initial_n = 0x80;
constexpr std::uint32_t max_value = std::numeric_limits<std::uint32_t>::max();
constexpr char delimiter = '-';

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - t_min) * t_max) / 2) {
        delta /= base - t_min;
        k += base;
    }
    return k + (base - t_min + 1) * delta / (delta + skew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return t_min;
    if (k >= bias + t_max) return t_max;
    return k - bias;
}

std::uint32_t digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    return base;
}

char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

}  // namespace

std::optional<std::u32string> punycode_decode(std::string_view encoded) {
    std::u32string out;
    const auto last_delimiter = encoded.rfind(delimiter);
    const std::size_t basic_end = last_delimiter == std::string_view::npos ? 0 : last_delimiter;
    for (std::size_t j = 0; j < basic_end; ++j) {
        if (static_cast<unsigned char>(encoded[j]) >= 0x80) return std::nullopt;
        out.push_back(static_cast<unsigned char>(encoded[j]));
    }
    std::uint32_t n = initial_n, i = 0, bias = initial_bias;
    for (std::size_t in = basic_end > 0 ? basic_end + 1 : 0; in < encoded.size();) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (in >= encoded.size()) return std::nullopt;
            const std::uint32_t digit = digit_value(encoded[in++]);
            if (digit >= base) return std::nullopt;
            if (digit > (max_value - i) / w) return std::nullopt;
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t) break;
            if (w > max_value / (base - t)) return std::nullopt;
            w *= base - t;
        }
        const auto length = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, length, old_i == 0);
        if (i / length > max_value - n) return std::nullopt;
        n += i / length;
        i %= length;
        if (n > 0x10FFFF) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

std::optional<std::string> punycode_encode(std::u32string_view text) {
    std::string out;
    for (const char32_t cp : text)
        if (cp < 0x80) out.push_back(static_cast<char>(cp));
    const auto basic_count = static_cast<std::uint32_t>(out.size());
    if (basic_count > 0) out.push_back(delimiter);
    std::uint32_t n = initial_n, delta = 0, bias = initial_bias, handled = basic_count;
    while (handled < text.size()) {
        std::uint32_t m = max_value;
        for (const char32_t cp : text)
            if (cp >= n && cp < m) m = cp;
        if (m - n > (max_value - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t cp : text) {
            if (cp < n && ++delta == 0) return std::nullopt;
            if (cp != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = base;; k += base) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t) break;
                out.push_back(digit_char(t + (q - t) % (base - t)));
                q = (q - t) / (base - t);
            }
            out.push_back(digit_char(q));
            bias = adapt(delta, handled + 1, handled == basic_count);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

}  // namespace installer::idna
