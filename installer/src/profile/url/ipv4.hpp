#pragma once
// IPv4 addresses of URL hosts, in all the forms browsers accept: one to four parts, each decimal,
// octal ("0" prefix) or hexadecimal ("0x" prefix), the last part filling the remaining bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace installer::url {

// Whether a domain's last label (ignoring one trailing dot) is a number, which makes the whole
// domain an IPv4 address that must parse as one.
bool ends_in_a_number(std::string_view domain);

std::optional<std::uint32_t> parse_ipv4(std::string_view text);

std::string serialise_ipv4(std::uint32_t address);

}  // namespace installer::url
