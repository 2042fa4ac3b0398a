#include <windows.h>
#include <winhttp.h>

#include "handle.hpp"

namespace setup {

void InternetHandleCloser::close(void* handle) { WinHttpCloseHandle(static_cast<HINTERNET>(handle)); }

}  // namespace setup
