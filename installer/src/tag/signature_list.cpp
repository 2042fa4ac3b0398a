// The attribute certificate table (Microsoft PE/COFF, "The Attribute Certificate Table"): a run of
// WIN_CERTIFICATE entries, each starting at a multiple of 8.

#include <limits>

#include "tag/image_bytes.hpp"
#include "tag/tag_internal.hpp"

namespace installer {

namespace {
constexpr std::uint16_t revision_2_0 = 0x0200;
constexpr std::uint16_t pkcs_signed_data = 0x0002;
constexpr std::uint64_t entry_header_size = 8;
constexpr std::uint64_t entry_alignment = 8;
}  // namespace

std::expected<std::vector<ByteRange>, InstallerError> list_signatures(std::span<const std::uint8_t> image,
                                                                      std::uint64_t table_start,
                                                                      std::uint64_t table_end) {
    const image_bytes::CheckedReader read(image);
    std::vector<ByteRange> blobs;
    std::uint64_t position = table_start;
    while (position < table_end) {
        const auto length = read.u32(position);
        if (!length) return std::unexpected(length.error());
        if (*length < entry_header_size || position > std::numeric_limits<std::uint64_t>::max() - *length ||
            position + *length > table_end) {
            return std::unexpected(template_error("invalid WIN_CERTIFICATE length"));
        }
        const std::uint64_t entry_end = position + *length;
        const auto revision = read.u16(position + 4);
        if (!revision) return std::unexpected(revision.error());
        const auto type = read.u16(position + 6);
        if (!type) return std::unexpected(type.error());
        if (*revision == revision_2_0 && *type == pkcs_signed_data) {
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
