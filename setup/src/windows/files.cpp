#include "files.hpp"

#include <algorithm>

#include "os_error.hpp"

namespace setup {

namespace {

struct FileHandle {
    HANDLE handle;
    ~FileHandle() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

std::expected<void, Failure> write_all(HANDLE file, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_os_error());
        if (written == 0) return std::unexpected(Failure("failed to write whole buffer"));
        bytes = bytes.subspan(written);
    }
    if (!FlushFileBuffers(file)) return std::unexpected(last_os_error());
    return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Failure> read_whole_file(const std::wstring& path) {
    FileHandle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    return read_whole_file(file.handle);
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
    FileHandle file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    return write_all(file.handle, bytes);
}

std::expected<void, Failure> replace_file(const std::wstring& path, std::span<const std::uint8_t> bytes) {
    std::wstring temporary = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".partial";
    std::expected<void, Failure> written;
    {
        FileHandle file{CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr)};
        if (file.handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
        written = write_all(file.handle, bytes);
    }
    if (written && !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        written = std::unexpected(last_os_error());
    if (!written) DeleteFileW(temporary.c_str());
    return written;
}

}  // namespace setup
