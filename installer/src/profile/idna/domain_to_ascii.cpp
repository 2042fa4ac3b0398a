#include "domain_to_ascii.hpp"

#include <algorithm>

#include "to_ascii.hpp"
#include "utf8.hpp"

namespace installer::idna {
namespace {

bool is_ascii(std::string_view domain) {
    return std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

bool has_ace_label(std::string_view domain) {
    for (std::size_t start = 0; start <= domain.size();) {
        const std::size_t stop = std::min(domain.find('.', start), domain.size());
        if (starts_with_ace_prefix(domain.substr(start, stop - start))) return true;
        start = stop + 1;
    }
    return false;
}

// The URL host parser's forbidden domain code points (ASCII ones; the rest is not ASCII).
bool is_forbidden_in_domain(char c) {
    constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|%\x7F", 19};
    return static_cast<unsigned char>(c) < 0x20 || forbidden.find(c) != std::string_view::npos;
}

std::string ascii_lowercase(std::string_view domain) {
    std::string out(domain);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
    std::optional<std::string> result;
    const bool ascii = is_ascii(domain);
    if (!be_strict && ascii && !has_ace_label(domain)) {
        result = ascii_lowercase(domain);  // all that full processing would do to it
    } else {
        result = to_ascii(decode_utf8(domain), {.check_hyphens = false,
                                                .check_bidi = true,
                                                .check_joiners = true,
                                                .use_std3_ascii_rules = be_strict,
                                                .verify_dns_length = be_strict});
        // Hosts such as "xn--8i7caa.example" are in use although their labels do not decode to
        // valid ones: ASCII hosts without forbidden code points are kept, lower-cased.
        if (!result && !be_strict && ascii && std::ranges::none_of(domain, is_forbidden_in_domain))
            result = ascii_lowercase(domain);
    }
    if (!result || result->empty()) return std::nullopt;
    return result;
}

}  // namespace installer::idna
