#include "agent_files.hpp"

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>

#include "handle.hpp"
#include "os_error.hpp"
#include "write_all.hpp"
#include "text.hpp"

namespace setup::runner {

namespace {

// Full access for Local System and the Administrators group only, nothing inherited. Folders the
// runner creates pass it on, like the folders the setup protects; files get it explicitly.
constexpr const wchar_t* private_folder_sddl = L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr const wchar_t* private_file_sddl = L"D:PAI(A;;FA;;;SY)(A;;FA;;;BA)";

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Security attributes from SDDL; the descriptor lives as long as the returned holder.
struct Security {
    std::unique_ptr<void, LocalFreer> descriptor;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

std::expected<std::unique_ptr<Security>, Failure> security_from(const wchar_t* sddl) {
    auto security = std::make_unique<Security>();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return std::unexpected(last_os_error().with_context("building the private access rules"));
    security->descriptor.reset(descriptor);
    security->attributes.lpSecurityDescriptor = descriptor;
    return security;
}

std::wstring program_data() {
    PWSTR path = nullptr;
    std::wstring result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path))) result = path;
    CoTaskMemFree(path);
    return result.empty() ? L"C:\\ProgramData" : result;
}

std::wstring data_dir() { return program_data() + L"\\Brindlewave\\brindlewave-agent"; }
std::wstring enrollment_path() { return data_dir() + L"\\enrollment.json"; }
std::wstring logs_dir() { return data_dir() + L"\\logs"; }

// Creates the folder (and the shared Brindlewave folder) with private access rules when missing;
// an existing folder keeps the rules it has (the setup protects its own). An existing junction or
// symbolic link is refused: the private files would land wherever it points.
std::expected<void, Failure> ensure_private_folder(const std::wstring& path) {
    auto security = security_from(private_folder_sddl);
    if (!security) return std::unexpected(std::move(security.error()));
    for (const std::wstring& folder : {program_data() + L"\\Brindlewave", data_dir(), path}) {
        if (CreateDirectoryW(folder.c_str(), &(*security)->attributes)) continue;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return std::unexpected(last_os_error().with_context("creating " + narrow(folder)));
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return std::unexpected(last_os_error().with_context("reading " + narrow(folder)));
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            return std::unexpected(Failure(narrow(folder) + " is not a plain folder (a junction, a link or a file)"));
    }
    return {};
}

std::expected<std::optional<std::string>, Failure> read_file(const std::wstring& path) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        return std::unexpected(os_error(error).with_context("reading " + narrow(path)));
    }
    std::string text;
    for (;;) {
        char buffer[4096];
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr))
            return std::unexpected(last_os_error().with_context("reading " + narrow(path)));
        if (read == 0) return text;
        text.append(buffer, read);
    }
}

// Writes a private temporary file beside the target and moves it over the target, so that a
// reader sees the old content or the new, never a part.
std::expected<void, Failure> write_private(const std::wstring& path, std::string_view text) {
    auto security = security_from(private_file_sddl);
    if (!security) return std::unexpected(std::move(security.error()));
    const std::wstring temporary =
        path + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) + L".new";
    const auto fail = [&](const char* step) {
        Failure failure = last_os_error().with_context(step + narrow(path));
        DeleteFileW(temporary.c_str());
        return std::unexpected(std::move(failure));
    };
    std::expected<void, Failure> written;
    {
        // A new file only: never one, or a link, that someone else put at this name first.
        UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &(*security)->attributes, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file) return fail("writing ");
        written = write_all(file.get(), text);
        if (written && !FlushFileBuffers(file.get())) written = std::unexpected(last_os_error());
    }
    if (!written) {
        DeleteFileW(temporary.c_str());  // closed above, so it can go
        return std::unexpected(std::move(written.error()).with_context("writing " + narrow(path)));
    }
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("replacing ");
    return {};
}

std::expected<void, Failure> remove_tree(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    // A link is removed itself; what it points to is not the runner's.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                if (auto removed = remove_tree(path + L"\\" + name); !removed) {
                    FindClose(search);
                    return removed;
                }
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
        return std::unexpected(last_os_error().with_context("removing " + narrow(path)));
    return {};
}

}  // namespace

std::expected<std::optional<Enrollment>, Failure> load_enrollment() {
    auto text = read_file(enrollment_path());
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::nullopt;
    auto enrollment = decode_enrollment(**text);
    if (!enrollment) return std::unexpected(std::move(enrollment.error()));
    return *enrollment;
}

std::expected<void, Failure> save_enrollment(const Enrollment& enrollment) {
    if (auto folder = ensure_private_folder(data_dir()); !folder) return folder;
    return write_private(enrollment_path(), encode_enrollment(enrollment));
}

std::expected<void, Failure> purge_agent_files() {
    if (auto removed = remove_tree(enrollment_path()); !removed) return removed;
    return remove_tree(logs_dir());
}

void append_log(std::string_view line) {
    if (!ensure_private_folder(logs_dir())) return;
    UniqueHandle file(CreateFileW((logs_dir() + L"\\runner.log").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    SYSTEMTIME now;
    GetSystemTime(&now);
    char stamp[32];
    wsprintfA(stamp, "%04u-%02u-%02uT%02u:%02u:%02uZ ", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
              now.wSecond);
    const std::string text = stamp + std::string(line) + "\r\n";
    (void)write_all(file.get(), text);  // the log is a help, never a reason to fail
}

}  // namespace setup::runner
