// Entry point of setup.exe: split the command line, then run the one mode it selects.
#include <windows.h>

#include "entry_point.hpp"
#include "process.hpp"
#include "windows_platform.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // setup.exe runs from wherever it was downloaded, beside files anyone may have put there: a
    // DLL that Windows loads by name on demand comes from System32 only, never from that folder.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    setup::WindowsPlatform platform;
    return setup::run_process(setup::process_arguments(), platform);
}
