// desktop-keeper.exe: holds an invisible (message-only) window until its standard input ends, so
// that Wine's desktop process starts from here, with no handle of a test run, and stays for the
// whole suite. A desktop process started later by a run's own program would inherit that
// program's pipes and keep them open after the run.
#include <windows.h>

int main() {
    HWND window = CreateWindowExA(0, "STATIC", "bw-desktop-keeper", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (!window) return 1;
    char buffer[64];
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    }
    DestroyWindow(window);
    return 0;
}
