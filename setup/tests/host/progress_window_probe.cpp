// progress-window-probe.exe SCENARIO [ARGS]
//
// Runs the progress window on the main thread while a second thread plays the setup worker's part
// and looks at the window the way a person would, printing what it sees on standard output, one
// "key=value" per line; the main thread prints "returned=CODE" once run_progress_window returns.
//   run CODE          close requests while running, three lines, Finished CODE, a late line, Close
//   disconnect        one line, then the worker's sending end is dropped without Finished
//   caret             lines appended while the caret sits at the start of the log
//   big LINES         LINES lines of 60 characters, Finished 0; the log read back whole
//   bench LINES BATCH LINES lines in batches of BATCH per timer tick; the window thread's CPU time
//   out-of-memory     the window's thread fails its next allocation while lines arrive; prints
//                     whether the window went away
//   screenshot        a finished run; prints "ready=X,Y" (screen position of Close) and waits for
//                     the window to be closed from outside
//   nul               lines holding NUL bytes among others, all within one tick
//   backlog LINES     LINES lines and Finished queued before the window starts; prints how much of
//                     the log the first tick showed, then the whole log's state
//   scrolled          a person scrolls up and selects text while lines arrive, then scrolls back
//                     to the end; prints the view and the selection after each
//   burst LINES       LINES lines sent at once in blocks as the host sends them; prints the time per
//                     line until all are shown and the longest, 95th-percentile and median wait of
//                     a posted message meanwhile (on a busy machine the longest is mostly noise)
#include <windows.h>

#include <algorithm>
#include <new>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "progress_window.hpp"
#include "text.hpp"

// The next allocation of the thread named here fails, once: out of memory where the window does
// its work. Every allocation of the program comes here (it is linked statically).
std::atomic<DWORD> failing_thread{0};

void* operator new(std::size_t size) {
    DWORD thread = GetCurrentThreadId();
    if (failing_thread == thread && failing_thread.compare_exchange_strong(thread, 0)) throw std::bad_alloc();
    if (void* memory = HeapAlloc(GetProcessHeap(), 0, size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { HeapFree(GetProcessHeap(), 0, memory); }
void operator delete(void* memory, std::size_t) noexcept { HeapFree(GetProcessHeap(), 0, memory); }

namespace {

using Clock = std::chrono::steady_clock;

void print(const std::string& text) {
    std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// Polls the condition until it holds or the deadline passes.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto end = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() > end) return false;
        Sleep(5);
    }
    return true;
}

std::wstring window_text(HWND window) {
    auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    auto got = SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(got));
    return text;
}

// The log as one line: CR LF shown as "|".
std::string flat(const std::wstring& text) {
    std::string out = setup::narrow(text);
    for (std::size_t at; (at = out.find("\r\n")) != std::string::npos;) out.replace(at, 2, "|");
    return out;
}

struct Window {
    HWND main = nullptr, log = nullptr, close = nullptr;
};

Window find_window() {
    Window found;
    wait_for([&] {
        found.main = FindWindowW(L"BrindlewaveSetupProgress", nullptr);
        return found.main && IsWindowVisible(found.main);
    });
    if (!found.main) {
        print("error=no window");
        ExitProcess(3);
    }
    found.log = GetDlgItem(found.main, 0);
    found.close = GetDlgItem(found.main, 1);
    return found;
}

void report_state(const Window& w) {
    print("title=" + flat(window_text(w.main)));
    print("close_enabled=" + std::to_string(IsWindowEnabled(w.close) ? 1 : 0));
    UINT menu = GetMenuState(GetSystemMenu(w.main, FALSE), SC_CLOSE, MF_BYCOMMAND);
    print("menu_close_grayed=" + std::to_string((menu & MF_GRAYED) ? 1 : 0));
}

bool title_is_not(const Window& w, const std::wstring& title) { return window_text(w.main) != title; }

void close_requests_are_ignored(const Window& w) {
    SendMessageW(w.main, WM_CLOSE, 0, 0);
    SendMessageW(w.main, WM_COMMAND, MAKEWPARAM(1, BN_CLICKED), reinterpret_cast<LPARAM>(w.close));
    SendMessageW(w.main, WM_SYSCOMMAND, SC_CLOSE, 0);
    print("alive_after_close_requests=" + std::to_string(IsWindow(w.main) ? 1 : 0));
}

void wait_until_closed(const Window& w) {
    if (!wait_for([&] { return !IsWindow(w.main); })) print("error=window still open");
}

std::string sixty_wide(std::size_t i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(60, 'x');
    return line;
}

double thread_cpu_seconds(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    GetThreadTimes(thread, &created, &exited, &kernel, &user);
    auto value = [](FILETIME t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(value(kernel) + value(user)) / 1e7;
}

// A posted message the probe's hook on the main window answers, to see the message loop respond.
constexpr UINT ping_message = WM_APP + 7;
std::atomic<WPARAM> answered_ping{0};
WNDPROC window_proc = nullptr;

LRESULT CALLBACK hooked_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == ping_message) {
        answered_ping = wparam;
        return 0;
    }
    return CallWindowProcW(window_proc, window, message, wparam, lparam);
}

void report_view(const Window& w, const std::string& when) {
    DWORD start = 0, end = 0;
    SendMessageW(w.log, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_ALL;
    GetScrollInfo(w.log, SB_VERT, &info);
    bool at_end = info.nPos + static_cast<int>(info.nPage) > info.nMax;
    print(when + "_first_visible=" + std::to_string(SendMessageW(w.log, EM_GETFIRSTVISIBLELINE, 0, 0)));
    print(when + "_selection=" + std::to_string(start) + "," + std::to_string(end));
    print(when + "_at_end=" + std::to_string(at_end ? 1 : 0));
}

std::size_t log_length(const Window& w) { return static_cast<std::size_t>(SendMessageW(w.log, WM_GETTEXTLENGTH, 0, 0)); }

void send_numbered(const setup::EventSender& sender, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) sender.send(setup::Output(sixty_wide(i)));
}

void play(const std::wstring& scenario, wchar_t** argv, setup::EventSender sender, HANDLE window_thread) {
    const Window w = find_window();
    const std::wstring running_title = window_text(w.main);
    if (scenario == L"run") {
        report_state(w);
        close_requests_are_ignored(w);
        sender.send(setup::Output{"first"});
        sender.send(setup::Output{""});
        sender.send(setup::Output{"caf\xC3\xA9 \xE2\x82\xAC"});
        sender.send(setup::Finished{static_cast<std::int32_t>(std::stoll(argv[2]))});
        sender.send(setup::Output{"late"});
        if (!wait_for([&] { return window_text(w.log).find(L"late") != std::wstring::npos; })) print("error=no late line");
        report_state(w);
        print("log=" + flat(window_text(w.log)));
        SendMessageW(w.close, BM_CLICK, 0, 0);
        wait_until_closed(w);
    } else if (scenario == L"disconnect") {
        sender.send(setup::Output{"working"});
        { setup::EventSender gone = std::move(sender); }
        if (!wait_for([&] { return title_is_not(w, running_title); })) print("error=title unchanged");
        report_state(w);
        print("log=" + flat(window_text(w.log)));
        PostMessageW(w.main, WM_CLOSE, 0, 0);
        wait_until_closed(w);
    } else if (scenario == L"caret") {
        sender.send(setup::Output{"one"});
        wait_for([&] { return !window_text(w.log).empty(); });
        SendMessageW(w.log, EM_SETSEL, 0, 0);  // as a click at the start of the log would
        sender.send(setup::Output{"two"});
        sender.send(setup::Finished{0});
        wait_for([&] { return title_is_not(w, running_title); });
        print("log=" + flat(window_text(w.log)));
        PostMessageW(w.main, WM_CLOSE, 0, 0);
        wait_until_closed(w);
    } else if (scenario == L"big") {
        std::size_t lines = std::stoul(argv[2]);
        std::wstring expected;
        for (std::size_t i = 0; i < lines; ++i) {
            sender.send(setup::Output{sixty_wide(i)});
            expected += setup::wide(sixty_wide(i)) + L"\r\n";
        }
        sender.send(setup::Finished{0});
        wait_for([&] { return title_is_not(w, running_title); });
        std::wstring log = window_text(w.log);
        print("log_chars=" + std::to_string(log.size()));
        print("log_whole=" + std::to_string(log == expected ? 1 : 0));
        PostMessageW(w.main, WM_CLOSE, 0, 0);
        wait_until_closed(w);
    } else if (scenario == L"bench") {
        std::size_t lines = std::stoul(argv[2]), batch = std::stoul(argv[3]);
        double cpu_before = thread_cpu_seconds(window_thread);
        auto started = Clock::now();
        for (std::size_t sent = 0; sent < lines;) {
            for (std::size_t i = 0; i < batch && sent < lines; ++i, ++sent) sender.send(setup::Output{sixty_wide(sent)});
            const std::size_t want = sent * 62;  // 60 characters and CR LF per line
            if (!wait_for([&] { return static_cast<std::size_t>(SendMessageW(w.log, WM_GETTEXTLENGTH, 0, 0)) >= want; },
                          std::chrono::seconds(120))) {
                print("error=lines not shown");
                break;
            }
        }
        double cpu = thread_cpu_seconds(window_thread) - cpu_before;
        double wall = std::chrono::duration<double>(Clock::now() - started).count();
        print("lines=" + std::to_string(lines) + " batch=" + std::to_string(batch) + " window_cpu_s=" + std::to_string(cpu) +
              " cpu_us_per_line=" + std::to_string(cpu * 1e6 / static_cast<double>(lines)) + " wall_s=" + std::to_string(wall));
        sender.send(setup::Finished{0});
        wait_for([&] { return title_is_not(w, running_title); });
        PostMessageW(w.main, WM_CLOSE, 0, 0);
        wait_until_closed(w);
    } else if (scenario == L"nul") {
        setup::LineBlock block{"before", std::string_view("x\0y", 3), std::string_view("\0", 1), "after"};
        sender.send_lines(block);
        sender.send(setup::Output("last"));
        sender.send(setup::Finished{0});
        wait_for([&] { return title_is_not(w, running_title); });
        print("log=" + flat(window_text(w.log)));
        PostMessageW(w.main, WM_CLOSE, 0, 0);
        wait_until_closed(w);
    } else if (scenario == L"backlog") {
        std::size_t lines = std::stoul(argv[2]);
        if (!wait_for([&] { return log_length(w) > 0; })) print("error=nothing shown");
        print("first_tick_chars=" + std::to_string(log_length(w)));
        wait_for([&] { return title_is_not(w, running_title); }, std::chrono::seconds(120));
        std::wstring expected;
        for (std::size_t i = 0; i < lines; ++i) expected += setup::wide(sixty_wide(i)) + L"\r\n";
        print("log_whole=" + std::to_string(window_text(w.log) == expected ? 1 : 0));
        PostMessageW(w.main, WM_CLOSE, 0, 0);
        wait_until_closed(w);
    } else if (scenario == L"scrolled") {
        const std::size_t batch = 300, chars = 62;
        send_numbered(sender, 0, batch);
        wait_for([&] { return log_length(w) >= batch * chars; });
        SendMessageW(w.log, WM_VSCROLL, SB_TOP, 0);  // the person scrolls up to read
        SendMessageW(w.log, EM_SETSEL, 3, 9);        // and selects a word
        report_view(w, "before");
        send_numbered(sender, batch, batch);
        if (!wait_for([&] { return log_length(w) >= 2 * batch * chars; })) print("error=lines not shown");
        report_view(w, "reading");
        SendMessageW(w.log, WM_VSCROLL, SB_BOTTOM, 0);  // back at the end: the log follows again
        send_numbered(sender, 2 * batch, batch);
        if (!wait_for([&] { return log_length(w) >= 3 * batch * chars; })) print("error=lines not shown");
        report_view(w, "following");
        sender.send(setup::Finished{0});
        wait_for([&] { return title_is_not(w, running_title); });
        PostMessageW(w.main, WM_CLOSE, 0, 0);
        wait_until_closed(w);
    } else if (scenario == L"burst") {
        std::size_t lines = std::stoul(argv[2]);
        window_proc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(w.main, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(hooked_proc)));
        auto started = Clock::now();
        setup::LineBlock block;
        for (std::size_t i = 0; i < lines; ++i) {  // blocks of one 8 KB read, as the host sends them
            block.add(sixty_wide(i));
            if (block.size() == 132 || i + 1 == lines) sender.send_lines(block);
        }
        std::vector<double> waits_ms;
        WPARAM ping = 0;
        while (log_length(w) < lines * 62) {
            auto posted = Clock::now();
            PostMessageW(w.main, ping_message, ++ping, 0);
            if (!wait_for([&] { return answered_ping == ping; }, std::chrono::seconds(60))) {
                print("error=no answer");
                break;
            }
            waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
            Sleep(20);
        }
        double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        print("seconds=" + std::to_string(seconds));
        print("us_per_line=" + std::to_string(seconds * 1e6 / static_cast<double>(lines)));
        std::sort(waits_ms.begin(), waits_ms.end());
        auto share = [&](double part) { return waits_ms.empty() ? 0.0 : waits_ms[static_cast<std::size_t>(part * static_cast<double>(waits_ms.size() - 1))]; };
        print("longest_wait_ms=" + std::to_string(share(1.0)));
        print("p95_wait_ms=" + std::to_string(share(0.95)));
        print("median_wait_ms=" + std::to_string(share(0.5)));
        sender.send(setup::Finished{0});
        wait_for([&] { return title_is_not(w, running_title); });
        PostMessageW(w.main, WM_CLOSE, 0, 0);
        wait_until_closed(w);
    } else if (scenario == L"out-of-memory") {
        failing_thread = GetThreadId(window_thread);
        sender.send(setup::Output{"first"});
        print("window_gone=" + std::to_string(wait_for([&] { return !IsWindow(w.main); }) ? 1 : 0));
    } else if (scenario == L"screenshot") {
        const char* lines[] = {
            "Brindlewave Setup 1.0.0-rc.10 (amd64): install telegraf",
            "Downloading telegraf-1.32.0_windows_amd64.zip",
            "Verified SHA-256 of telegraf-1.32.0_windows_amd64.zip.",
            "Enrolling this machine with https://bw.example.net/agent/v1/telegraf/enroll",
            "Enrolled as agent 7f3c2a.",
            "Created service brindlewave-telegraf.",
            "Registered the removal entry and the activation task.",
            "Telegraf is installed; it starts once the server has a configuration for it.",
        };
        for (const char* line : lines) sender.send(setup::Output{line});
        sender.send(setup::Finished{0});
        wait_for([&] { return title_is_not(w, running_title); });
        RECT button;
        GetWindowRect(w.close, &button);
        print("ready=" + std::to_string((button.left + button.right) / 2) + "," + std::to_string((button.top + button.bottom) / 2));
        if (!wait_for([&] { return !IsWindow(w.main); }, std::chrono::seconds(60))) {
            print("error=not closed from outside");
            PostMessageW(w.main, WM_CLOSE, 0, 0);
        }
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    std::wstring scenario = argv[1];
    auto [sender, receiver] = setup::make_event_channel();
    HANDLE window_thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &window_thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (scenario == L"backlog") {
        // Everything is queued before the first tick: the first tick shows only its share.
        send_numbered(sender, 0, std::stoul(argv[2]));
        sender.send(setup::Finished{0});
    }
    std::thread player(play, scenario, argv, std::move(sender), window_thread);
    auto result = setup::run_progress_window(std::move(receiver), "Telegraf");
    if (result) print("returned=" + std::to_string(*result));
    else print("failed=" + result.error().report_text());
    player.join();
    return 0;
}
