#pragma once
// The URL host parser: IPv6 in brackets, opaque hosts of non-special schemes, and domains (which
// may turn out to be IPv4 addresses). Returns the host in its serialised form.

#include <optional>
#include <string>
#include <string_view>

namespace installer::url {

bool is_forbidden_host_code_point(unsigned char c);
bool is_forbidden_domain_code_point(unsigned char c);

std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace installer::url
