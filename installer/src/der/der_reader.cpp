#include "der/der.hpp"

namespace installer {

std::expected<DerElement, InstallerError> read_der_element(std::span<const std::uint8_t> image,
                                                           std::uint64_t& cursor, std::uint64_t bound) {
    const std::uint64_t length_of_image = image.size();
    const std::uint64_t start = cursor;
    std::uint64_t at = cursor;
    if (at >= length_of_image || at >= bound) return std::unexpected(template_error("truncated DER"));
    const std::uint8_t tag = image[at++];
    if (at >= length_of_image || at >= bound) return std::unexpected(template_error("truncated DER length"));
    const std::uint8_t first = image[at++];
    const std::uint64_t header_end = at;

    // Every read below stays within both the bound and the image, even for a bound past the image.
    const std::uint64_t limit = bound < length_of_image ? bound : length_of_image;
    std::uint64_t length = first;
    std::uint64_t content_start = header_end;
    if (first >= 0x80) {
        const unsigned count = first & 0x7F;
        // header_end <= limit here, so the difference cannot wrap.
        if (count < 1 || count > 4 || count > limit - header_end) {
            return std::unexpected(template_error("invalid DER length"));
        }
        if (image[header_end] == 0) return std::unexpected(template_error("invalid DER length"));
        length = 0;
        for (unsigned i = 0; i < count; ++i) length = (length << 8) | image[header_end + i];
        if (length < 0x80) return std::unexpected(template_error("non-minimal DER length"));
        content_start = header_end + count;
    }

    // Comparing the remaining room instead of adding avoids any overflow.
    if (content_start > limit || length > limit - content_start) {
        return std::unexpected(template_error("DER value out of bounds"));
    }
    const std::uint64_t content_end = content_start + length;
    cursor = content_end;
    return DerElement{start, content_end, content_start, content_end, tag};
}

std::expected<std::vector<DerElement>, InstallerError> read_der_children(std::span<const std::uint8_t> image,
                                                                         std::uint64_t start, std::uint64_t end) {
    std::vector<DerElement> children;
    std::uint64_t cursor = start;
    while (cursor < end) {
        if (children.size() == max_der_children) return std::unexpected(template_error("too many DER fields"));
        auto element = read_der_element(image, cursor, end);
        if (!element) return std::unexpected(element.error());
        children.push_back(*element);
    }
    return children;
}

}  // namespace installer
