#include "files.hpp"

#include <algorithm>

#include "handle.hpp"
#include "os_error.hpp"
#include "write_all.hpp"

namespace setup {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Failure> read_whole_file(const std::wstring& path) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(last_os_error());
    return read_whole_file(file.get());
}

std::expected<std::vector<std::uint8_t>, Failure> read_whole_file(HANDLE file) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return std::unexpected(last_os_error());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return std::unexpected(last_os_error());
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD read = 0;
        if (!ReadFile(file, bytes.data() + done, chunk, &read, nullptr)) return std::unexpected(last_os_error());
        if (read == 0) break;
        done += read;
    }
    bytes.resize(done);
    return bytes;
}

std::expected<void, Failure> write_new_file(const std::wstring& path, std::span<const std::uint8_t> bytes) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(last_os_error());
    return write_all(file.get(), as_text(bytes));
}

std::expected<void, Failure> replace_file(const std::wstring& path, std::span<const std::uint8_t> bytes) {
    std::wstring temporary = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".partial";
    std::expected<void, Failure> written;
    {
        UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
        if (!file) return std::unexpected(last_os_error());
        written = write_all(file.get(), as_text(bytes));
        if (written && !FlushFileBuffers(file.get())) written = std::unexpected(last_os_error());
    }
    if (written && !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        written = std::unexpected(last_os_error());
    if (!written) DeleteFileW(temporary.c_str());
    return written;
}

}  // namespace setup
