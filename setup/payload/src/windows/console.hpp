#pragma once
// The runner's standard output and error: UTF-8 text, shown as UTF-16 on a console.

#include <windows.h>

#include <string_view>

namespace setup::runner {

void write_text(DWORD standard_handle, std::string_view text);
inline void print(std::string_view text) { write_text(STD_OUTPUT_HANDLE, text); }
inline void print_error(std::string_view text) { write_text(STD_ERROR_HANDLE, text); }

}  // namespace setup::runner
