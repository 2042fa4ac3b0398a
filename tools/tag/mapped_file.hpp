#pragma once
// An installer file mapped read-only: the tag library reads it in place, and only the pages it
// touches (PE headers, then the certificate table or the slot) are read from disk, so reading a
// tag costs the same for a 3 MB and a 60 MB installer. The file must not shrink while mapped.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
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

    // The file offset of `piece` when it lies inside this mapping.
    bool contains(std::span<const std::uint8_t> piece) const {
        return data_ && piece.data() >= data_ && piece.data() + piece.size() <= data_ + size_;
    }

private:
    friend bool write_new_file(const std::filesystem::path&, std::initializer_list<std::span<const std::uint8_t>>,
                               const MappedFile*);
    MappedFile(const std::uint8_t* data, std::size_t size, std::intptr_t file) : data_(data), size_(size), file_(file) {}

    const std::uint8_t* data_ = nullptr;  // null for an empty file
    std::size_t size_ = 0;
    std::intptr_t file_ = -1;  // the open file (POSIX descriptor) where the platform copies from it
};

// Creates `file` from the pieces in order. Pieces inside `source` are copied file to file by the
// kernel where the platform offers it (copy_file_range, as cp does), so a large template is never
// faulted into this process just to be written out again.
bool write_new_file(const std::filesystem::path& file, std::initializer_list<std::span<const std::uint8_t>> pieces,
                    const MappedFile* source);

}  // namespace tag_tool
