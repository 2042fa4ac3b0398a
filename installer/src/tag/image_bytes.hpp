#pragma once
// Little-endian field reads and byte comparisons on an image.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string_view>

#include "installer/error.hpp"

namespace installer::image_bytes {

// Unchecked reads, for callers that have checked the bounds (tag blocks found by the search).
inline std::uint16_t u16(std::span<const std::uint8_t> image, std::uint64_t at) {
    return static_cast<std::uint16_t>(image[at] | (image[at + 1] << 8));
}

inline std::uint32_t u32(std::span<const std::uint8_t> image, std::uint64_t at) {
    return static_cast<std::uint32_t>(image[at]) | (static_cast<std::uint32_t>(image[at + 1]) << 8) |
           (static_cast<std::uint32_t>(image[at + 2]) << 16) | (static_cast<std::uint32_t>(image[at + 3]) << 24);
}

// Reads of untrusted header fields, each checked on its own: a field whose offset arithmetic
// overflows is "invalid PE offset", one that does not lie wholly in the image "truncated PE header".
class CheckedReader {
public:
    explicit CheckedReader(std::span<const std::uint8_t> image) : image_(image) {}

    std::expected<std::uint16_t, InstallerError> u16(std::uint64_t at) const {
        if (auto ok = check(at, 2); !ok) return std::unexpected(ok.error());
        return image_bytes::u16(image_, at);
    }
    std::expected<std::uint32_t, InstallerError> u32(std::uint64_t at) const {
        if (auto ok = check(at, 4); !ok) return std::unexpected(ok.error());
        return image_bytes::u32(image_, at);
    }

private:
    std::expected<void, InstallerError> check(std::uint64_t at, std::uint64_t count) const {
        if (at > std::numeric_limits<std::uint64_t>::max() - count) {
            return std::unexpected(template_error("invalid PE offset"));
        }
        if (at + count > image_.size()) return std::unexpected(template_error("truncated PE header"));
        return {};
    }

    std::span<const std::uint8_t> image_;
};

// Whether the bytes at `at` equal `expected` (the caller has checked that they lie in the image).
template <typename Bytes>
bool equals_at(std::span<const std::uint8_t> image, std::uint64_t at, const Bytes& expected) {
    return std::equal(expected.begin(), expected.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                      [](auto want, std::uint8_t have) { return static_cast<std::uint8_t>(want) == have; });
}

// Whether two elements of the image hold the same bytes.
template <typename Element>
bool same_bytes(std::span<const std::uint8_t> image, const Element& a, const Element& b) {
    return a.end - a.start == b.end - b.start &&
           std::equal(image.begin() + static_cast<std::ptrdiff_t>(a.start),
                      image.begin() + static_cast<std::ptrdiff_t>(a.end),
                      image.begin() + static_cast<std::ptrdiff_t>(b.start));
}

}  // namespace installer::image_bytes
