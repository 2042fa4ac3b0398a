#include "file_output.hpp"

#include <filesystem>
#include <random>

namespace tag_tool {

bool write_file_pieces(const std::string& path, std::initializer_list<std::span<const std::uint8_t>> pieces,
                       std::string& error, const MappedFile* source) {
    const std::filesystem::path target(path);
    error = "cannot write " + path;
    std::error_code ec;
    // A device or a pipe (/dev/stdout, a FIFO) is written as it is: it cannot be replaced.
    const auto status = std::filesystem::status(target, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return write_new_file(target, pieces, source);
    }
    std::filesystem::path temporary = target;
    temporary += ".tmp-" + std::to_string(std::random_device{}());
    if (write_new_file(temporary, pieces, source)) {
        std::filesystem::rename(temporary, target, ec);
        if (!ec) return true;
    }
    std::error_code ignored;  // the temporary file may not exist; nothing else to report
    std::filesystem::remove(temporary, ignored);
    return false;
}

}  // namespace tag_tool
