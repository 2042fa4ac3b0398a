#pragma once
// URLs as the WHATWG URL Standard parses them (the basic URL parser without a base URL), so that
// a listener URL means here what it means to the browsers and servers that also read it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer {

struct Url {
    std::string scheme;  // lower case, without the ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;   // serialised: a domain, dotted IPv4, "[" IPv6 "]" or opaque
    std::optional<std::uint16_t> port;  // never the scheme's default port
    std::optional<std::string> opaque_path;  // set instead of path for URLs such as "mailto:x"
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    std::string href() const;

    // The components as the standard's URL object shows them.
    std::string protocol() const;  // scheme + ":"
    std::string hostname() const;  // host or ""
    std::string host_and_port() const;
    std::string port_text() const;  // decimal or ""
    std::string pathname() const;
    std::string search() const;  // "" for no query and for an empty one, else "?" + query
    std::string hash() const;    // likewise with "#"
};

// Parses an absolute URL; nullopt when the text is not one (or is not UTF-8).
std::optional<Url> parse_url(std::string_view input);

}  // namespace installer
