// decode_profile on arbitrary bytes: it must never crash, and a profile it accepts must survive
// the run flow's encode and decode unchanged (or be refused as too large once "mode" is written).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "installer/profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace installer;
    const auto decoded = decode_profile(std::span(data, size));
    if (!decoded) return 0;
    const auto encoded = encode_profile(*decoded);
    if (!encoded) std::abort();
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(encoded->data()), encoded->size());
    const auto again = decode_profile(bytes);
    if (again) {
        if (*again != *decoded) std::abort();
    } else if (encoded->size() <= max_profile_bytes || again.error() != profile_error("installer profile is too large")) {
        std::abort();
    }
    return 0;
}
