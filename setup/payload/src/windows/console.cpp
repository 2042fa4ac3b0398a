#include "console.hpp"

#include "text.hpp"
#include "write_all.hpp"

namespace setup::runner {

void write_text(DWORD standard_handle, std::string_view text) {
    HANDLE handle = GetStdHandle(standard_handle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0, written = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide_text = wide(text);
        WriteConsoleW(handle, wide_text.data(), static_cast<DWORD>(wide_text.size()), &written, nullptr);
    } else {
        (void)write_all(handle, text);  // a reader that went away loses the text, nothing else
    }
}

}  // namespace setup::runner
