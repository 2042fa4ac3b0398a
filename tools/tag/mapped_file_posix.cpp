#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mapped_file.hpp"

namespace tag_tool {

std::expected<MappedFile, std::string> MappedFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot read " + path);
    struct stat status{};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return std::unexpected("cannot read " + path);
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    void* address = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address == MAP_FAILED) {
        close(fd);
        return std::unexpected("cannot read " + path);
    }
    return MappedFile(static_cast<const std::uint8_t*>(address), size, fd);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_), file_(other.file_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.file_ = -1;
}

MappedFile::~MappedFile() {
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
    if (file_ >= 0) close(static_cast<int>(file_));
}

namespace {

bool write_all(int out, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(out, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// The kernel copies file to file; where it cannot (another file system on old kernels, special
// files), the bytes are written from the mapping.
bool copy_range(int out, const MappedFile& source, int in, std::span<const std::uint8_t> piece) {
    loff_t from = piece.data() - source.bytes().data();
    std::size_t left = piece.size();
    while (left > 0) {
        const ssize_t copied = copy_file_range(in, &from, out, nullptr, left, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) return write_all(out, piece.last(left));
        left -= static_cast<std::size_t>(copied);
    }
    return true;
}

}  // namespace

bool write_new_file(const std::filesystem::path& file, std::initializer_list<std::span<const std::uint8_t>> pieces,
                    const MappedFile* source) {
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return false;
    bool ok = true;
    for (std::span<const std::uint8_t> piece : pieces) {
        if (!ok) break;
        ok = source && source->contains(piece) && !piece.empty()
                 ? copy_range(out, *source, static_cast<int>(source->file_), piece)
                 : write_all(out, piece);
    }
    return close(out) == 0 && ok;
}

}  // namespace tag_tool
