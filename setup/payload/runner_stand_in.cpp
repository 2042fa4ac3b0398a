// Stand-in for the Brindlewave Agent executable that setup.exe carries and writes out with
// --extract-runner: a console program that prints its version.
#include <windows.h>

int main() {
    static const char text[] = "brindlewave-agent " BW_VERSION " (stand-in)\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof text - 1, &written, nullptr);
    return 0;
}
