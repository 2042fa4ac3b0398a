#include "installer/tag.hpp"

#include "tag/image_bytes.hpp"

namespace installer {

namespace {
constexpr std::uint16_t executable_image = 0x0002;
constexpr std::uint16_t dll = 0x2000;
constexpr std::uint16_t pe32_magic = 0x10B;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
constexpr std::uint64_t security_entry_index = 4;
constexpr std::uint64_t directory_entry_size = 8;
}  // namespace

std::expected<CertificateDirectory, InstallerError> read_certificate_directory(std::span<const std::uint8_t> image) {
    using image_bytes::u16;
    using image_bytes::u32;
    const std::uint64_t size = image.size();
    if (size < 2 || size > max_image_size || image[0] != 'M' || image[1] != 'Z') {
        return std::unexpected(template_error("not a Windows executable"));
    }
    if (size < 64) return std::unexpected(template_error("truncated PE header"));
    const std::uint64_t pe = u32(image, 0x3C);
    if (pe > size - 24) return std::unexpected(template_error("PE header out of bounds"));
    const std::uint16_t characteristics = u16(image, pe + 0x16);
    if (image[pe] != 'P' || image[pe + 1] != 'E' || image[pe + 2] != 0 || image[pe + 3] != 0 ||
        (characteristics & executable_image) == 0 || (characteristics & dll) != 0) {
        return std::unexpected(template_error("not an executable PE image"));
    }
    if (pe + 26 > size) return std::unexpected(template_error("truncated PE header"));

    const std::uint64_t optional_header = pe + 24;
    std::uint64_t directories = 0;
    switch (u16(image, optional_header)) {
        case pe32_magic: directories = pe + 120; break;
        case pe32_plus_magic: directories = pe + 136; break;
        default: return std::unexpected(template_error("unsupported PE optional header"));
    }
    const std::uint64_t security_entry = directories + security_entry_index * directory_entry_size;
    const std::uint64_t security_entry_end = security_entry + directory_entry_size;
    const std::uint64_t optional_header_size = u16(image, pe + 0x14);
    if (optional_header + optional_header_size < security_entry_end) {
        return std::unexpected(template_error("missing certificate directory"));
    }
    if (directories > size) return std::unexpected(template_error("truncated PE header"));
    // NumberOfRvaAndSizes sits in the 4 bytes before the directories, which lie after pe + 26.
    if (u32(image, directories - 4) < security_entry_index + 1) {
        return std::unexpected(template_error("missing certificate directory"));
    }
    if (security_entry_end > size) return std::unexpected(template_error("truncated PE header"));

    const std::uint64_t table_offset = u32(image, security_entry);
    const std::uint64_t table_size = u32(image, security_entry + 4);
    if (table_offset == 0 && table_size == 0) return CertificateDirectory{{0, 0}, security_entry};
    if (table_offset < security_entry_end || table_offset % 8 != 0 || table_size < 8 ||
        table_offset + table_size != size) {
        return std::unexpected(template_error("certificate table must end the signed executable"));
    }
    return CertificateDirectory{{table_offset, size}, security_entry};
}

}  // namespace installer
