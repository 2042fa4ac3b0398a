#pragma once
// UTS #46 ToASCII, nontransitional, with the options the URL host parser varies.

#include <optional>
#include <string>
#include <string_view>

namespace installer::idna {

struct ToAsciiOptions {
    bool check_hyphens = false;
    bool check_bidi = true;
    bool check_joiners = true;
    bool use_std3_ascii_rules = false;
    bool verify_dns_length = false;
};

// Maps, normalises and validates the domain, then writes each non-ASCII label as "xn--" and its
// Punycode; nothing when any step records an error.
std::optional<std::string> to_ascii(std::u32string_view domain, const ToAsciiOptions& options);

}  // namespace installer::idna
