#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <variant>

#include "output_file.hpp"

namespace tag_tool {

namespace {

// errno of the first failure, or 0.
int write_all(int out, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(out, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

// The kernel copies file to file, as cp does; where it cannot (another file system on old kernels,
// special files), the bytes are written from the mapping.
int copy_range(int out, const MappedFile& input, installer::ByteRange range) {
    loff_t from = static_cast<loff_t>(range.start);
    std::uint64_t left = range.end - range.start;
    while (left > 0) {
        const ssize_t copied =
            copy_file_range(static_cast<int>(input.descriptor()), &from, out, nullptr, static_cast<std::size_t>(left), 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) return write_all(out, input.bytes().subspan(static_cast<std::size_t>(from), left));
        left -= static_cast<std::uint64_t>(copied);
    }
    return 0;
}

// errno of the first failure, or 0.
int pwrite_all(int out, std::span<const std::uint8_t> bytes, std::uint64_t at) {
    while (!bytes.empty()) {
        const ssize_t written = pwrite(out, bytes.data(), bytes.size(), static_cast<off_t>(at));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        at += static_cast<std::uint64_t>(written);
    }
    return 0;
}

// The leading pieces that sit where they sat in the input (ranges at their own offset, and bytes
// of their own over a stretch of the input) are written as one copy of the input from offset 0,
// then the bytes of their own over it: a copy that starts at offset 0 of an empty file is the
// kernel's fastest (a third faster than one after a first page written). The rest follows.
int write_pieces(int out, const installer::ImageRewrite& rewrite, const MappedFile* input) {
    using Piece = installer::ImageRewrite::Piece;
    const auto length = [](const Piece& piece) -> std::uint64_t {
        if (const auto* range = std::get_if<installer::ByteRange>(&piece)) return range->end - range->start;
        return std::get<std::vector<std::uint8_t>>(piece).size();
    };
    std::size_t leading = 0;
    std::uint64_t copied = 0;  // output offset at the end of the leading pieces
    if (input) {
        for (const Piece& piece : rewrite.pieces) {
            const auto* range = std::get_if<installer::ByteRange>(&piece);
            const bool in_place = range ? range->start == copied : copied + length(piece) <= input->bytes().size();
            if (!in_place) break;
            copied += length(piece);
            ++leading;
        }
    }
    if (copied > 0) {
        if (int error = copy_range(out, *input, {0, copied}); error != 0) return error;
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < leading; ++i) {
            if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&rewrite.pieces[i])) {
                if (int error = pwrite_all(out, *bytes, at); error != 0) return error;
            }
            at += length(rewrite.pieces[i]);
        }
    }
    for (std::size_t i = leading; i < rewrite.pieces.size(); ++i) {
        const Piece& piece = rewrite.pieces[i];
        int error = 0;
        if (const auto* range = std::get_if<installer::ByteRange>(&piece)) {
            if (range->end > range->start) error = copy_range(out, *input, *range);
        } else {
            error = write_all(out, std::get<std::vector<std::uint8_t>>(piece));
        }
        if (error != 0) return error;
    }
    return 0;
}

std::unexpected<std::string> cannot_write(const std::string& path, int code) {
    return std::unexpected("cannot write " + path + ": " + os_error_text(code));
}

// Into OUT itself: created (exclusively, so a failed write removes only a file it made) or
// truncated through whatever link it is.
std::expected<void, std::string> write_into(const std::string& path, const installer::ImageRewrite& rewrite,
                                            const MappedFile* input, NewFile new_file) {
    const mode_t mode = new_file == NewFile::Private ? 0600 : 0666;
    bool created = true;
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0 && errno == EEXIST) {
        created = false;
        out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    }
    if (out < 0) return cannot_write(path, errno);
    int error = write_pieces(out, rewrite, input);
    if (close(out) != 0 && error == 0) error = errno;
    if (error == 0) return {};
    if (created) unlink(path.c_str());
    return cannot_write(path, error);
}

// The input file replaced: a temporary file beside the file OUT names (not beside a link to it),
// then renamed over it.
std::expected<void, std::string> replace_input(const std::string& path, const installer::ImageRewrite& rewrite,
                                               MappedFile& input, const struct stat& target) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return cannot_write(path, errno);
    const std::string file = resolved;
    std::string temporary;
    int out = -1;
    std::random_device random;
    for (int attempt = 0; attempt < 16 && out < 0; ++attempt) {
        temporary = file + ".tmp-" + std::to_string(random());
        out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST) return cannot_write(path, errno);
    }
    if (out < 0) return cannot_write(path, EEXIST);
    // The owner first: changing it clears the set-user-ID and set-group-ID bits that the mode then
    // puts back. Only a privileged process may give the file to another user; a group the user is
    // in is allowed; otherwise the file stays the writer's, as any copy would.
    if (fchown(out, target.st_uid, target.st_gid) != 0) (void)fchown(out, static_cast<uid_t>(-1), target.st_gid);
    int error = fchmod(out, target.st_mode & 07777) != 0 ? errno : 0;
    if (error == 0) error = write_pieces(out, rewrite, &input);
    if (close(out) != 0 && error == 0) error = errno;
    input.release();
    if (error == 0 && rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    if (error == 0) return {};
    unlink(temporary.c_str());
    return cannot_write(path, error);
}

}  // namespace

std::expected<void, std::string> write_output(const std::string& path, const installer::ImageRewrite& rewrite,
                                              MappedFile& input, NewFile new_file) {
    struct stat target {};
    const FileIdentity input_identity = input.identity();
    if (stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) &&
        FileIdentity{static_cast<std::uint64_t>(target.st_dev), static_cast<std::uint64_t>(target.st_ino)} ==
            input_identity) {
        return replace_input(path, rewrite, input, target);
    }
    return write_into(path, rewrite, &input, new_file);
}

std::expected<void, std::string> write_output(const std::string& path, std::span<const std::uint8_t> bytes,
                                              NewFile new_file) {
    installer::ImageRewrite rewrite;
    rewrite.pieces.emplace_back(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return write_into(path, rewrite, nullptr, new_file);
}

void use_binary_standard_output() {}  // POSIX streams are byte streams

}  // namespace tag_tool
