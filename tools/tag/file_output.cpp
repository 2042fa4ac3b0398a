#include "file_output.hpp"

#include <filesystem>
#include <fstream>
#include <random>

namespace tag_tool {

namespace {

bool write_pieces(const std::filesystem::path& file, std::initializer_list<std::span<const std::uint8_t>> pieces) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (std::span<const std::uint8_t> piece : pieces) {
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    }
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

bool write_file_pieces(const std::string& path, std::initializer_list<std::span<const std::uint8_t>> pieces,
                       std::string& error) {
    const std::filesystem::path target(path);
    std::error_code ec;
    // A device or a pipe (/dev/stdout, a FIFO) is written as it is: it cannot be replaced.
    const auto status = std::filesystem::status(target, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        if (write_pieces(target, pieces)) return true;
        error = "cannot write " + path;
        return false;
    }
    std::filesystem::path temporary = target;
    temporary += ".tmp-" + std::to_string(std::random_device{}());
    if (write_pieces(temporary, pieces)) {
        std::filesystem::rename(temporary, target, ec);
        if (!ec) return true;
    }
    std::error_code ignored;  // the temporary file may not exist; nothing else to report
    std::filesystem::remove(temporary, ignored);
    error = "cannot write " + path;
    return false;
}

}  // namespace tag_tool
