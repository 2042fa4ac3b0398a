#pragma once
// The Bidi rule for labels of a domain name that holds right-to-left text (RFC 5893, section 2).

#include <string_view>

namespace installer::idna {

// A label holds right-to-left text when it has a character of bidi class R, AL or AN; a domain
// name with such a label is a bidi domain name, and then every label must satisfy the rule.
bool has_right_to_left(std::u32string_view label);

// True when the (non-empty) label satisfies all six conditions of the rule.
bool satisfies_bidi_rule(std::u32string_view label);

}  // namespace installer::idna
