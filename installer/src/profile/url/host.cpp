#include "host.hpp"

#include <algorithm>

#include "ipv4.hpp"
#include "ipv6.hpp"
#include "percent_encoding.hpp"
#include "profile/idna/domain_to_ascii.hpp"

namespace installer::url {

namespace {

// Hosts of non-special schemes are kept as written, with C0 controls and non-ASCII encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    if (std::ranges::any_of(input, [](char c) { return is_forbidden_host_code_point(c); })) return std::nullopt;
    return percent_encode(input, EncodeSet::C0Control);
}

std::optional<std::string> parse_domain(std::string_view input) {
    // domain_to_ascii decodes the bytes itself, each ill-formed sequence becoming U+FFFD.
    const auto ascii = idna::domain_to_ascii(percent_decode(input), false);
    if (!ascii) return std::nullopt;
    if (std::ranges::any_of(*ascii, [](char c) { return is_forbidden_domain_code_point(c); })) return std::nullopt;
    if (!ends_in_a_number(*ascii)) return ascii;
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return serialise_ipv4(*address);
}

}  // namespace

bool is_forbidden_host_code_point(unsigned char c) {
    constexpr std::string_view forbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (input.starts_with('[')) {
        if (input.size() < 2 || !input.ends_with(']')) return std::nullopt;
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return "[" + serialise_ipv6(*address) + "]";
    }
    if (is_opaque) return parse_opaque_host(input);
    return parse_domain(input);
}

}  // namespace installer::url
