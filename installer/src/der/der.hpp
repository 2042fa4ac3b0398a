#pragma once
// A reader of DER framing (identifier byte, length, content position) over a whole image in memory.
// Elements are offsets into the image; nothing is copied out of it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "installer/error.hpp"

namespace installer {

struct DerElement {
    std::uint64_t start = 0;          // the identifier byte
    std::uint64_t end = 0;            // just past the content
    std::uint64_t content_start = 0;  // first content byte, after the length bytes
    std::uint64_t content_end = 0;    // always equal to end
    std::uint8_t tag = 0;             // the identifier byte as read

    friend bool operator==(const DerElement&, const DerElement&) = default;
};

namespace der_tag {
inline constexpr std::uint8_t integer = 0x02;
inline constexpr std::uint8_t octet_string = 0x04;
inline constexpr std::uint8_t object_identifier = 0x06;
inline constexpr std::uint8_t sequence = 0x30;
inline constexpr std::uint8_t set = 0x31;
inline constexpr std::uint8_t context_0 = 0xA0;
inline constexpr std::uint8_t context_3 = 0xA3;
}  // namespace der_tag

// The most elements one range may hold: bounds the memory any one level of a hostile signature costs.
inline constexpr std::size_t max_der_children = 256;

// Reads the element at `cursor` (advanced past it), checked against both the image and `bound`.
// The caller keeps `bound` within the image: it is the image length or an element's content end.
std::expected<DerElement, InstallerError> read_der_element(std::span<const std::uint8_t> image,
                                                           std::uint64_t& cursor, std::uint64_t bound);

// The consecutive elements filling [start, end), at most max_der_children of them.
std::expected<std::vector<DerElement>, InstallerError> read_der_children(std::span<const std::uint8_t> image,
                                                                         std::uint64_t start, std::uint64_t end);

}  // namespace installer
