// Entry point of setup.exe: split the command line, then run the one mode it selects.
#include <windows.h>

#include "entry_point.hpp"
#include "process.hpp"
#include "windows_platform.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    setup::WindowsPlatform platform;
    return setup::run_process(setup::process_arguments(), platform);
}
