#include "joiner_rule.hpp"

#include "unicode_data.hpp"

namespace installer::idna {
namespace {

constexpr char32_t zwnj = 0x200C, zwj = 0x200D;
constexpr std::uint8_t virama = 9;

bool after_virama(std::u32string_view label, std::size_t at) {
    return at > 0 && canonical_combining_class(label[at - 1]) == virama;
}

// ZWNJ between joining letters: (L|D) T* ZWNJ T* (R|D).
bool between_joining_letters(std::u32string_view label, std::size_t at) {
    std::size_t left = at;
    while (left > 0 && joining_type(label[left - 1]) == JoiningType::T) --left;
    if (left == 0) return false;
    const JoiningType before = joining_type(label[left - 1]);
    if (before != JoiningType::L && before != JoiningType::D) return false;
    std::size_t right = at + 1;
    while (right < label.size() && joining_type(label[right]) == JoiningType::T) ++right;
    if (right == label.size()) return false;
    const JoiningType after = joining_type(label[right]);
    return after == JoiningType::R || after == JoiningType::D;
}

}  // namespace

bool joiners_in_context(std::u32string_view label) {
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] == zwnj && !after_virama(label, i) && !between_joining_letters(label, i)) return false;
        if (label[i] == zwj && !after_virama(label, i)) return false;
    }
    return true;
}

}  // namespace installer::idna
