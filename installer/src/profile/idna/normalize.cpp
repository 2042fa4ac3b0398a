#include "normalize.hpp"

#include <algorithm>

#include "unicode_data.hpp"

namespace installer::idna {
namespace {

// Hangul syllables compose and decompose by arithmetic.
constexpr char32_t s_base = 0xAC00, l_base = 0x1100, v_base = 0x1161, t_base = 0x11A7;
constexpr char32_t l_count = 19, v_count = 21, t_count = 28;
constexpr char32_t n_count = v_count * t_count, s_count = l_count * n_count;

void decompose(char32_t cp, std::u32string& out) {
    if (cp >= s_base && cp < s_base + s_count) {
        const char32_t index = cp - s_base;
        out.push_back(l_base + index / n_count);
        out.push_back(v_base + (index % n_count) / t_count);
        if (index % t_count != 0) out.push_back(t_base + index % t_count);
        return;
    }
    const auto parts = canonical_decomposition(cp);
    if (!parts) {
        out.push_back(cp);
        return;
    }
    decompose(parts->first, out);
    if (parts->second != 0) decompose(parts->second, out);
}

// Stable-sorts each run of non-starters by combining class.
void order_marks(std::u32string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (canonical_combining_class(text[i]) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && canonical_combining_class(text[end]) != 0) ++end;
        std::stable_sort(text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(end),
                         [](char32_t a, char32_t b) { return canonical_combining_class(a) < canonical_combining_class(b); });
        i = end;
    }
}

std::optional<char32_t> compose_pair(char32_t first, char32_t second) {
    if (first >= l_base && first < l_base + l_count && second >= v_base && second < v_base + v_count)
        return s_base + ((first - l_base) * v_count + (second - v_base)) * t_count;
    if (first >= s_base && first < s_base + s_count && (first - s_base) % t_count == 0 && second > t_base &&
        second < t_base + t_count)
        return first + (second - t_base);
    return primary_composite(first, second);
}

std::u32string compose(const std::u32string& text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t starter = std::u32string::npos;
    std::uint8_t last_class = 0;  // class of the last character kept after the starter
    for (const char32_t cp : text) {
        const std::uint8_t cls = canonical_combining_class(cp);
        if (starter != std::u32string::npos) {
            // After canonical ordering, the last character between starter and cp blocks it
            // exactly when some character in between does.
            const bool adjacent = out.size() == starter + 1;
            if (adjacent || (last_class != 0 && last_class < cls)) {
                if (const auto composite = compose_pair(out[starter], cp)) {
                    out[starter] = *composite;
                    continue;
                }
            }
        }
        if (cls == 0) starter = out.size();
        last_class = cls;
        out.push_back(cp);
    }
    return out;
}

}  // namespace

std::u32string to_nfc(std::u32string_view text) {
    std::u32string decomposed;
    decomposed.reserve(text.size());
    for (const char32_t cp : text) decompose(cp, decomposed);
    order_marks(decomposed);
    return compose(decomposed);
}

}  // namespace installer::idna
