// A DLL for the planting tests: copied beside a program under the name of a DLL that Windows
// loads on demand (uxtheme.dll when a window first shows). When loaded it appends "loaded" to the
// file named by BW_PLANTED_MARKER and then refuses to attach, so that whoever asked for it goes
// on with the system's own copy or without it.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t marker[1024];
    DWORD length = GetEnvironmentVariableW(L"BW_PLANTED_MARKER", marker, 1024);
    if (length && length < 1024) {
        HANDLE file = CreateFileW(marker, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(file, "loaded\n", 7, &written, nullptr);
            CloseHandle(file);
        }
    }
    return FALSE;
}
