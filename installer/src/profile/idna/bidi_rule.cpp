#include "bidi_rule.hpp"

#include <initializer_list>

#include "unicode_data.hpp"

namespace installer::idna {
namespace {

bool one_of(BidiClass value, std::initializer_list<BidiClass> set) {
    for (const BidiClass member : set)
        if (value == member) return true;
    return false;
}

}  // namespace

bool has_right_to_left(std::u32string_view label) {
    for (const char32_t cp : label)
        if (one_of(bidi_class(cp), {BidiClass::R, BidiClass::AL, BidiClass::AN})) return true;
    return false;
}

bool satisfies_bidi_rule(std::u32string_view label) {
    using enum BidiClass;
    if (label.empty()) return true;
    const BidiClass first = bidi_class(label.front());
    if (!one_of(first, {L, R, AL})) return false;  // 1
    const bool right_to_left = first != L;

    // The last character that is not a nonspacing mark.
    std::size_t end = label.size();
    while (end > 0 && bidi_class(label[end - 1]) == NSM) --end;
    const BidiClass last = bidi_class(label[end - 1]);

    bool has_en = false, has_an = false;
    for (const char32_t cp : label) {
        const BidiClass cls = bidi_class(cp);
        has_en = has_en || cls == EN;
        has_an = has_an || cls == AN;
        if (right_to_left ? !one_of(cls, {R, AL, AN, EN, ES, CS, ET, ON, BN, NSM})  // 2
                          : !one_of(cls, {L, EN, ES, CS, ET, ON, BN, NSM}))        // 5
            return false;
    }
    if (right_to_left) return one_of(last, {R, AL, EN, AN}) && !(has_en && has_an);  // 3, 4
    return one_of(last, {L, EN});                                                    // 6
}

}  // namespace installer::idna
