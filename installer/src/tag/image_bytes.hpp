#pragma once
// Little-endian field reads and byte comparisons on an image. Callers check the bounds first.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace installer::image_bytes {

inline std::uint16_t u16(std::span<const std::uint8_t> image, std::uint64_t at) {
    return static_cast<std::uint16_t>(image[at] | (image[at + 1] << 8));
}

inline std::uint32_t u32(std::span<const std::uint8_t> image, std::uint64_t at) {
    return static_cast<std::uint32_t>(image[at]) | (static_cast<std::uint32_t>(image[at + 1]) << 8) |
           (static_cast<std::uint32_t>(image[at + 2]) << 16) | (static_cast<std::uint32_t>(image[at + 3]) << 24);
}

// Whether the bytes at `at` equal `expected` (the caller has checked that they lie in the image).
template <typename Bytes>
bool equals_at(std::span<const std::uint8_t> image, std::uint64_t at, const Bytes& expected) {
    return std::equal(expected.begin(), expected.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                      [](auto want, std::uint8_t have) { return static_cast<std::uint8_t>(want) == have; });
}

}  // namespace installer::image_bytes
