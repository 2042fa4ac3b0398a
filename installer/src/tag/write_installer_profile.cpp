#include <algorithm>

#include "installer/tag.hpp"
#include "tag/tag_search.hpp"

namespace installer {

std::expected<TagLocation, InstallerError> locate_writable_tag(std::span<const std::uint8_t> image) {
    auto found = search_tag(image);
    if (!found) return std::unexpected(found.error());
    if (!found->certificate) return TagLocation{TagForm::Unsigned, found->block};
    if (auto free = check_tag_certificate_is_free(image, *found->certificate); !free) {
        return std::unexpected(free.error());
    }
    return TagLocation{TagForm::Signed, found->block};
}

std::expected<std::vector<std::uint8_t>, InstallerError> write_installer_profile(std::span<const std::uint8_t> image,
                                                                                 std::span<const std::uint8_t> profile) {
    auto block = make_tag_block(profile);
    if (!block) return std::unexpected(block.error());
    auto location = locate_writable_tag(image);
    if (!location) return std::unexpected(location.error());
    std::vector<std::uint8_t> copy(image.begin(), image.end());
    // The block's first 17 bytes are the magic it already holds; the rest is length, profile and fill.
    std::copy(block->begin(), block->end(), copy.begin() + static_cast<std::ptrdiff_t>(location->block.start));
    return copy;
}

}  // namespace installer
