#define _CRT_RAND_S
#include "private_copy.hpp"

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "files.hpp"
#include "os_error.hpp"

namespace setup {

namespace {

// Full access for SYSTEM and Administrators, nothing inherited from the Temp folder, where every
// user may create folders of their own.
constexpr wchar_t private_folder_sddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr int folder_attempts = 8;

std::wstring random_hex() {
    unsigned int parts[2] = {};
    for (unsigned int& part : parts) rand_s(&part);
    wchar_t text[17];
    std::swprintf(text, 17, L"%08x%08x", parts[0], parts[1]);
    return text;
}

}  // namespace

std::expected<PrivateCopy, Failure> PrivateCopy::create(std::span<const std::uint8_t> bytes) {
    wchar_t windows[MAX_PATH + 1];
    UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return std::unexpected(last_os_error().with_context("finding the Windows folder"));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(private_folder_sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return std::unexpected(last_os_error().with_context("building the private access rules"));
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};

    std::wstring base = std::wstring(windows, length) + L"\\Temp\\BrindlewaveSetup-";
    std::wstring folder;
    DWORD error = ERROR_ALREADY_EXISTS;
    // A name someone else took first is never used: its folder keeps its creator's rules.
    for (int attempt = 0; attempt < folder_attempts && error == ERROR_ALREADY_EXISTS; ++attempt) {
        folder = base + random_hex();
        error = CreateDirectoryW(folder.c_str(), &security) ? ERROR_SUCCESS : GetLastError();
    }
    LocalFree(descriptor);
    if (error != ERROR_SUCCESS) return std::unexpected(os_error(error).with_context("creating a private folder for setup"));

    PrivateCopy copy(folder, folder + L"\\setup.exe");
    if (auto written = write_new_file(copy.file_, bytes); !written) {
        return std::unexpected(std::move(written.error()).with_context("writing setup's private copy"));
    }
    return copy;
}

PrivateCopy::PrivateCopy(PrivateCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

PrivateCopy::~PrivateCopy() {
    if (folder_.empty()) return;
    DeleteFileW(file_.c_str());
    RemoveDirectoryW(folder_.c_str());
}

}  // namespace setup
