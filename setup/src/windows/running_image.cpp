#include "running_image.hpp"

#include <utility>

#include "files.hpp"
#include "os_error.hpp"
#include "process.hpp"

namespace setup {

namespace {

struct Closer {
    HANDLE handle;
    ~Closer() {
        if (handle) CloseHandle(handle);
    }
};

struct ViewCloser {
    void* view;
    ~ViewCloser() {
        if (view) UnmapViewOfFile(view);
    }
};

// Maps the file as an image and asks the kernel whether that image and the one this process runs
// are views of the same file (NtAreMappedFilesTheSame compares the files, not their names or
// bytes). A file that is no image at all cannot be the running one.
bool is_running_image(HANDLE file) {
    using Compare = LONG(NTAPI*)(PVOID, PVOID);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto same_file = ntdll ? reinterpret_cast<Compare>(
                                 reinterpret_cast<void*>(GetProcAddress(ntdll, "NtAreMappedFilesTheSame")))
                           : nullptr;
    if (!same_file) return false;
    Closer mapping{CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr)};
    if (!mapping.handle) return false;
    ViewCloser view{MapViewOfFile(mapping.handle, FILE_MAP_READ, 0, 0, 0)};
    if (!view.view) return false;
    return same_file(GetModuleHandleW(nullptr), view.view) == 0;  // STATUS_SUCCESS
}

}  // namespace

std::expected<RunningImage, Failure> RunningImage::open() {
    auto path = own_executable_path();
    if (!path) return std::unexpected(path.error());
    // Sharing read only: nobody may write, delete or rename the file while this handle is open,
    // and an open that someone else's write or delete access already holds fails here.
    HANDLE file = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    RunningImage image(file);
    if (!is_running_image(file)) return std::unexpected(Failure(replaced_installer_message));
    return image;
}

RunningImage::RunningImage(RunningImage&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}

RunningImage::~RunningImage() {
    if (file_) CloseHandle(file_);
}

std::expected<std::vector<std::uint8_t>, Failure> RunningImage::read() const { return read_whole_file(file_); }

}  // namespace setup
