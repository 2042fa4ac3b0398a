// parse_url on arbitrary text: it must never crash, and a parsed URL's serialisation must parse
// back to the same serialisation.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "installer/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto url = installer::parse_url(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!url) return 0;
    const std::string href = url->href();
    const auto again = installer::parse_url(href);
    if (!again || again->href() != href) std::abort();
    return 0;
}
