#pragma once
// IPv6 addresses of URL hosts (the text between the brackets), with an embedded IPv4 tail.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace installer::url {

using Ipv6Address = std::array<std::uint16_t, 8>;

std::optional<Ipv6Address> parse_ipv6(std::string_view text);

// Lower-case hex pieces; the first longest run of two or more zero pieces compressed to "::".
// Without brackets.
std::string serialise_ipv6(const Ipv6Address& address);

}  // namespace installer::url
