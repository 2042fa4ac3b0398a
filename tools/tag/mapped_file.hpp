#pragma once
// An installer file mapped read-only: the tag library reads it in place, and only the pages it
// touches (PE headers, then the certificate table or the slot) are read from disk, so reading a
// tag costs the same for a 3 MB and a 60 MB installer. The file must not shrink while mapped.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tag_tool {

class MappedFile {
public:
    // Maps the whole file; the error is the text "cannot read PATH".
    static std::expected<MappedFile, std::string> open(const std::string& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    const std::uint8_t* data_ = nullptr;  // null for an empty file
    std::size_t size_ = 0;
};

}  // namespace tag_tool
