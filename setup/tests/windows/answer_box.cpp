// bw-answer-box.exe TITLE ok|cancel [SECONDS]
//
// Test helper: answers a message box of another process the way a click on its button would.
// Waits (at most SECONDS, default 60) for a dialog-class window titled exactly TITLE, writes the
// box's message text (UTF-8) to standard output, then sends it the button's command. Exit status: 0 answered; 1 no such box in time; 2 usage error.
// Keys sent from X (xdotool) reach a Wine box only once Wine has given it the focus, which
// without a window manager is not reliable; a window message always is.
#include <windows.h>

#include <string>

// A message box shows its text in the static control with the identifier 0xFFFF.
void print_message_text(HWND box) {
    wchar_t text[4096];
    int length = GetDlgItemTextW(box, 0xFFFF, text, 4096);
    char utf8[16384];
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, sizeof utf8, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), utf8, static_cast<DWORD>(size), &written, nullptr);
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    std::wstring answer = argv[2];
    int button = answer == L"ok" ? IDOK : answer == L"cancel" ? IDCANCEL : 0;
    if (button == 0) return 2;
    DWORD seconds = argc > 3 ? wcstoul(argv[3], nullptr, 10) : 60;
    ULONGLONG until = GetTickCount64() + seconds * 1000ull;
    do {
        if (HWND box = FindWindowW(L"#32770", argv[1])) {
            print_message_text(box);
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
            return 0;
        }
        Sleep(100);  // polling interval
    } while (GetTickCount64() < until);
    return 1;
}
