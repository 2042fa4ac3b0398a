// Microsoft PE/COFF: the DOS header's e_lfanew, the COFF file header after the "PE\0\0" signature,
// the optional header and its data directories, whose fifth entry is the certificate table.

#include "tag/image_bytes.hpp"
#include "tag/tag_internal.hpp"

namespace installer {

namespace {
// From the start of the file.
constexpr std::uint64_t e_lfanew = 0x3C;
// From the PE signature.
constexpr std::uint64_t coff_size_of_optional_header = 0x14;
constexpr std::uint64_t coff_characteristics = 0x16;
constexpr std::uint64_t optional_header = 0x18;
// From the optional header.
constexpr std::uint64_t optional_checksum = 64;
constexpr std::uint64_t pe32_directories = 96;
constexpr std::uint64_t pe32_plus_directories = 112;

constexpr std::uint32_t pe_signature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t executable_image = 0x0002;
constexpr std::uint16_t dll = 0x2000;
constexpr std::uint16_t pe32_magic = 0x10B;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
constexpr std::uint64_t security_entry_index = 4;
constexpr std::uint64_t directory_entry_size = 8;
}  // namespace

std::expected<CertificateDirectory, InstallerError> read_certificate_directory(std::span<const std::uint8_t> image) {
    const std::uint64_t size = image.size();
    if (size < 2 || size > max_image_size || image[0] != 'M' || image[1] != 'Z') {
        return std::unexpected(template_error("not a Windows executable"));
    }
    if (size < 64) return std::unexpected(template_error("truncated PE header"));
    const image_bytes::CheckedReader read(image);

    const auto pe = read.u32(e_lfanew);
    if (!pe) return std::unexpected(pe.error());
    if (*pe > size - 24) return std::unexpected(template_error("PE header out of bounds"));
    const auto signature = read.u32(*pe);
    if (!signature) return std::unexpected(signature.error());
    const auto characteristics = read.u16(*pe + coff_characteristics);
    if (!characteristics) return std::unexpected(characteristics.error());
    if (*signature != pe_signature || (*characteristics & executable_image) == 0 || (*characteristics & dll) != 0) {
        return std::unexpected(template_error("not an executable PE image"));
    }

    const std::uint64_t optional = *pe + optional_header;
    const auto magic = read.u16(optional);  // truncated when the optional header starts past the image
    if (!magic) return std::unexpected(magic.error());
    std::uint64_t directories = 0;
    switch (*magic) {
        case pe32_magic: directories = optional + pe32_directories; break;
        case pe32_plus_magic: directories = optional + pe32_plus_directories; break;
        default: return std::unexpected(template_error("unsupported PE optional header"));
    }
    const std::uint64_t security_entry = directories + security_entry_index * directory_entry_size;
    const std::uint64_t security_entry_end = security_entry + directory_entry_size;
    const auto optional_size = read.u16(*pe + coff_size_of_optional_header);
    if (!optional_size) return std::unexpected(optional_size.error());
    if (optional + *optional_size < security_entry_end) {
        return std::unexpected(template_error("missing certificate directory"));
    }
    // NumberOfRvaAndSizes ends where the directories begin: truncated when they begin past the image.
    const auto directory_count = read.u32(directories - 4);
    if (!directory_count) return std::unexpected(directory_count.error());
    if (*directory_count < security_entry_index + 1) {
        return std::unexpected(template_error("missing certificate directory"));
    }
    const auto table_offset = read.u32(security_entry);
    if (!table_offset) return std::unexpected(table_offset.error());
    const auto table_size = read.u32(security_entry + 4);
    if (!table_size) return std::unexpected(table_size.error());

    const std::uint64_t checksum = optional + optional_checksum;  // before the directories, so in the image
    if (*table_offset == 0 && *table_size == 0) return CertificateDirectory{{0, 0}, security_entry, checksum};
    if (*table_offset < security_entry_end || *table_offset % 8 != 0 || *table_size < 8 ||
        std::uint64_t{*table_offset} + *table_size != size) {
        return std::unexpected(template_error("certificate table must end the signed executable"));
    }
    return CertificateDirectory{{*table_offset, size}, security_entry, checksum};
}

}  // namespace installer
