#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "mapped_file.hpp"

namespace tag_tool {

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::expected<MappedFile, std::string> MappedFile::open(const std::string& path) {
    const auto failed = [&path](int code) { return std::unexpected("cannot read " + path + ": " + os_error_text(code)); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        const int code = errno;
        close(fd);
        return failed(code);
    }
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        return std::unexpected("cannot read " + path + ": not a regular file");
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* address = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
        const int code = errno;
        close(fd);
        return failed(code);
    }
    return MappedFile(static_cast<const std::uint8_t*>(address), size, fd,
                      {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)});
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(other.data_), size_(other.size_), file_(other.file_), identity_(other.identity_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.file_ = -1;
}

void MappedFile::release() {
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
    if (file_ >= 0) close(static_cast<int>(file_));
    data_ = nullptr;
    size_ = 0;
    file_ = -1;
}

}  // namespace tag_tool
