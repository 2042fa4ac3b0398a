// Interim ASCII-only form: full UTS #46 processing replaces it.
#include "domain_to_ascii.hpp"

namespace installer::idna {

std::optional<std::string> domain_to_ascii(std::string_view domain, bool) {
    std::string out;
    for (unsigned char c : domain) {
        if (c >= 0x80) return std::nullopt;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace installer::idna
