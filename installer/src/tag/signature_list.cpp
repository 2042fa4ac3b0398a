#include <limits>

#include "installer/tag.hpp"
#include "tag/image_bytes.hpp"

namespace installer {

namespace {
constexpr std::uint16_t revision_2_0 = 0x0200;
constexpr std::uint16_t pkcs_signed_data = 0x0002;
constexpr std::uint64_t entry_header_size = 8;
constexpr std::uint64_t entry_alignment = 8;

// The guard in front of every WIN_CERTIFICATE field read: `count` bytes at `at` lie in the image.
std::expected<void, InstallerError> check_field(std::span<const std::uint8_t> image, std::uint64_t at,
                                                std::uint64_t count) {
    if (at > std::numeric_limits<std::uint64_t>::max() - count) return std::unexpected(template_error("invalid PE offset"));
    if (at + count > image.size()) return std::unexpected(template_error("truncated PE header"));
    return {};
}
}  // namespace

std::expected<std::vector<ByteRange>, InstallerError> list_signatures(std::span<const std::uint8_t> image,
                                                                      std::uint64_t table_start,
                                                                      std::uint64_t table_end) {
    std::vector<ByteRange> blobs;
    std::uint64_t position = table_start;
    while (position < table_end) {
        if (auto ok = check_field(image, position, 4); !ok) return std::unexpected(ok.error());
        const std::uint64_t length = image_bytes::u32(image, position);
        if (length < entry_header_size || position > std::numeric_limits<std::uint64_t>::max() - length ||
            position + length > table_end) {
            return std::unexpected(template_error("invalid WIN_CERTIFICATE length"));
        }
        const std::uint64_t entry_end = position + length;
        if (auto ok = check_field(image, position + 4, 4); !ok) return std::unexpected(ok.error());
        if (image_bytes::u16(image, position + 4) == revision_2_0 &&
            image_bytes::u16(image, position + 6) == pkcs_signed_data) {
            blobs.push_back({position + entry_header_size, entry_end});
        }
        // entry_end <= table_end, far below the top of the range, so rounding up cannot overflow.
        const std::uint64_t next = (entry_end + entry_alignment - 1) / entry_alignment * entry_alignment;
        if (next > table_end) return std::unexpected(template_error("invalid certificate alignment padding"));
        for (std::uint64_t at = entry_end; at < next; ++at) {
            if (at >= image.size() || image[at] != 0) {
                return std::unexpected(template_error("invalid certificate alignment padding"));
            }
        }
        position = next;
    }
    if (blobs.empty()) return std::unexpected(template_error("missing Authenticode signature"));
    return blobs;
}

}  // namespace installer
