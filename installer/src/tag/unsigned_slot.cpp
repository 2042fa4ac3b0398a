#include <algorithm>
#include <limits>

#include "tag/image_bytes.hpp"
#include "tag/tag_internal.hpp"

namespace installer {

std::expected<TagBlock, InstallerError> find_unsigned_tag(std::span<const std::uint8_t> image,
                                                          std::uint64_t security_entry_end) {
    const std::uint64_t size = image.size();
    if (size < tag_slot_size) return std::unexpected(template_error("missing unsigned installer tag"));
    const std::uint64_t slot_start = size - tag_slot_size;
    // The slot may not reach back into the PE headers.
    if (slot_start < security_entry_end) return std::unexpected(template_error("missing unsigned installer tag"));
    if (!image_bytes::equals_at(image, size - tag_trailer.size(), tag_trailer) ||
        !image_bytes::equals_at(image, slot_start, tag_magic)) {
        return std::unexpected(template_error(no_tag_message));
    }
    return TagBlock{slot_start, size - tag_trailer.size()};
}

std::expected<Profile, InstallerError> read_block_profile(std::span<const std::uint8_t> image, TagBlock block) {
    if (block.start > std::numeric_limits<std::uint64_t>::max() - tag_profile_offset) {
        return std::unexpected(template_error("invalid PE offset"));
    }
    if (block.start + tag_profile_offset > image.size()) return std::unexpected(template_error("truncated PE header"));
    const std::uint32_t length = image_bytes::u32(image, block.start + tag_length_offset);
    if (length == 0) {
        return std::unexpected(template_error("installer is not configured; download it from the enrollment dialog"));
    }
    // The room after the length field; a block from find_tag_block always has 16,363 bytes of it.
    const std::uint64_t block_end = std::min<std::uint64_t>(block.end, image.size());
    const std::uint64_t profile_start = block.start + tag_profile_offset;
    const std::uint64_t room = block_end > profile_start ? block_end - profile_start : 0;
    if (length > room) {
        return std::unexpected(template_error("invalid installer profile length"));
    }
    return decode_profile(image.subspan(profile_start, length));
}

ImageRewrite cleared_tag_block(std::span<const std::uint8_t> image, TagBlock block) {
    const std::uint64_t size = image.size();
    const std::uint64_t end = std::min<std::uint64_t>(block.end, size);
    const std::uint64_t from = std::min<std::uint64_t>(block.start + tag_length_offset, end);
    ImageRewrite rewrite;
    rewrite.pieces.emplace_back(ByteRange{0, from});
    rewrite.pieces.emplace_back(std::vector<std::uint8_t>(end - from, 0));
    rewrite.pieces.emplace_back(ByteRange{end, size});
    return rewrite;
}

std::vector<std::uint8_t> clear_tag_block(std::span<const std::uint8_t> image, TagBlock block) {
    return cleared_tag_block(image, block).apply(image);
}

}  // namespace installer
