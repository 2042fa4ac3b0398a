#include "console.hpp"

#include "text.hpp"

namespace setup::runner {

void write_text(DWORD standard_handle, std::string_view text) {
    HANDLE handle = GetStdHandle(standard_handle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide_text = wide(text);
        WriteConsoleW(handle, wide_text.data(), static_cast<DWORD>(wide_text.size()), &written, nullptr);
    } else {
        WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

}  // namespace setup::runner
