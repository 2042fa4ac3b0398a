#pragma once
// An installer file mapped read-only: the tag library reads it in place, and only the pages it
// touches (PE headers, then the certificate table or the slot) are read from disk, so reading a
// tag costs the same for a 3 MB and a 60 MB installer. The file must not shrink while mapped.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tag_tool {

// Which file an open file is (device and inode; on Windows volume serial number and file index).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class MappedFile {
public:
    // Maps the whole file; the error is "cannot read PATH: " and the system's reason.
    static std::expected<MappedFile, std::string> open(const std::string& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { release(); }

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    FileIdentity identity() const { return identity_; }
    // The open file where the platform copies ranges from it (a POSIX descriptor), otherwise -1.
    std::intptr_t descriptor() const { return file_; }

    // Unmaps and closes the file, before it is replaced: Windows renames nothing over a mapped file.
    void release();

private:
    MappedFile(const std::uint8_t* data, std::size_t size, std::intptr_t file, FileIdentity identity)
        : data_(data), size_(size), file_(file), identity_(identity) {}

    const std::uint8_t* data_ = nullptr;  // null for an empty file
    std::size_t size_ = 0;
    std::intptr_t file_ = -1;
    FileIdentity identity_;
};

// The system's text for an error code and the code: "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace tag_tool
