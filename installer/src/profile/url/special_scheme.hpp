#pragma once
// The special schemes (ftp, file, http, https, ws, wss) and their default ports.

#include <cstdint>
#include <optional>
#include <string_view>

namespace installer::url {

constexpr bool is_special_scheme(std::string_view scheme) {
    return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
           scheme == "wss";
}

constexpr std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ftp") return 21;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

}  // namespace installer::url
