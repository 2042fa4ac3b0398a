#include <windows.h>

#include <filesystem>
#include <fstream>

#include "mapped_file.hpp"

namespace tag_tool {

std::expected<MappedFile, std::string> MappedFile::open(const std::string& path) {
    const HANDLE file = CreateFileW(std::filesystem::path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected("cannot read " + path);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        CloseHandle(file);
        return std::unexpected("cannot read " + path);
    }
    if (size.QuadPart == 0) {  // an empty file cannot be mapped
        CloseHandle(file);
        return MappedFile(nullptr, 0, -1);
    }
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    CloseHandle(file);  // the mapping keeps the file open
    if (!mapping) return std::unexpected("cannot read " + path);
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);  // the view keeps the mapping
    if (!view) return std::unexpected("cannot read " + path);
    return MappedFile(static_cast<const std::uint8_t*>(view), static_cast<std::size_t>(size.QuadPart), -1);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_), file_(other.file_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedFile::~MappedFile() {
    if (data_) UnmapViewOfFile(data_);
}

// Written from the mapping: the tool's Windows build is for occasional use, not for serving.
bool write_new_file(const std::filesystem::path& file, std::initializer_list<std::span<const std::uint8_t>> pieces,
                    const MappedFile*) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::span<const std::uint8_t> piece : pieces) {
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    }
    out.close();
    return static_cast<bool>(out);
}

}  // namespace tag_tool
