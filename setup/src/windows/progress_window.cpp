#include "progress_window.hpp"

#include <chrono>
#include <exception>
#include <string>

#include "log_pace.hpp"
#include "log_text.hpp"
#include "text.hpp"

namespace setup {

namespace {

constexpr wchar_t class_name[] = L"BrindlewaveSetupProgress";
constexpr wchar_t title_prefix[] = L"Brindlewave Setup - ";
constexpr wchar_t title_complete[] = L"Brindlewave Setup - complete";
constexpr wchar_t title_attention[] = L"Brindlewave Setup - needs attention";
constexpr char16_t worker_lost_line[] = u"Setup failed: setup worker ended without a result";
constexpr int close_button_id = 1;
constexpr UINT_PTR poll_timer_id = 1;
constexpr UINT poll_interval_ms = 100;

using Clock = std::chrono::steady_clock;
// While a backlog is being worked off, the log repaints at most this often.
constexpr std::chrono::milliseconds backlog_repaint_interval{300};

struct ProgressWindowState {
    EventReceiver events;
    std::uint32_t finished = 0;
    std::int32_t exit_code = 0;
    HWND log = nullptr;
    HWND close_button = nullptr;
    std::u16string batch{};        // the text of one tick, its storage kept from tick to tick
    LogPace pace{};                // how much text a tick takes; the rest waits for the next tick
    bool unpainted = false;        // text appended since the last repaint
    Clock::time_point painted{};
    std::exception_ptr thrown{};   // what the window procedure caught; the run fails with it
};

void allow_close(HWND window, const ProgressWindowState& state, bool allowed) {
    EnableWindow(state.close_button, allowed ? TRUE : FALSE);
    EnableMenuItem(GetSystemMenu(window, FALSE), SC_CLOSE, MF_BYCOMMAND | (allowed ? MF_ENABLED : MF_GRAYED));
}

void finish(HWND window, ProgressWindowState& state, std::int32_t code) {
    state.finished = 1;
    state.exit_code = code;
    allow_close(window, state, true);
    SetWindowTextW(window, code == 0 ? title_complete : title_attention);
}

// True when the log shows its last line (or everything fits): only then does it follow new lines.
bool view_at_end(HWND log) {
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    if (!GetScrollInfo(log, SB_VERT, &info)) return true;
    return info.nPage == 0 || info.nPos + static_cast<int>(info.nPage) > info.nMax;
}

// Appends text at the end of the log in one edit, whose cost sizes the next tick; the repaint comes
// later (show_log). The person's selection stays; the view follows the end only while it is at the
// end, so a person who scrolled up to read keeps their place.
void append_to_log(ProgressWindowState& state, std::u16string& text) {
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    if (text.empty()) return;
    HWND log = state.log;
    auto started = Clock::now();
    DWORD selection_start = 0, selection_end = 0;
    SendMessageW(log, EM_GETSEL, reinterpret_cast<WPARAM>(&selection_start), reinterpret_cast<LPARAM>(&selection_end));
    bool follow = view_at_end(log);
    LRESULT first_visible = SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0);
    LRESULT end = GetWindowTextLengthW(log);
    bool caret_at_end = selection_start == selection_end && static_cast<LRESULT>(selection_end) >= end;

    SendMessageW(log, WM_SETREDRAW, FALSE, 0);
    SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(end), end);
    SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    if (!caret_at_end) SendMessageW(log, EM_SETSEL, selection_start, selection_end);
    LRESULT now_visible = SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0);
    if (follow) SendMessageW(log, WM_VSCROLL, SB_BOTTOM, 0);
    else if (now_visible != first_visible) SendMessageW(log, EM_LINESCROLL, 0, first_visible - now_visible);
    SendMessageW(log, WM_SETREDRAW, TRUE, 0);
    state.pace.record(text.size(), Clock::now() - started);
    state.unpainted = true;
    text.clear();
}

// Asks for a repaint of the log's new text. Painting a long log costs about as much as appending a
// tick's lines, so while a backlog is being worked off the log repaints only every so often; once
// it has caught up, at once.
void show_log(ProgressWindowState& state, bool backlog) {
    if (!state.unpainted) return;
    auto now = Clock::now();
    if (backlog && now - state.painted < backlog_repaint_interval) {
        ValidateRect(state.log, nullptr);  // the edit asked for a repaint; a later tick makes it
        return;
    }
    InvalidateRect(state.log, nullptr, TRUE);
    state.painted = now;
    state.unpainted = false;
}

// Takes the events already queued, without waiting, up to one tick's work. The lines of one tick
// go into the log in one edit, decoded once per block.
void drain_events(HWND window, ProgressWindowState& state) {
    std::u16string& batch = state.batch;
    SetupEvent event;
    bool backlog = false;
    for (;;) {
        if (batch.size() >= state.pace.units_per_tick()) {
            backlog = true;
            break;
        }
        EventReceiver::Poll poll = state.events.try_receive(event);
        if (poll == EventReceiver::Poll::Empty) break;
        if (poll == EventReceiver::Poll::Disconnected) {
            // The worker ended without a result: say so, and let the person close the window.
            if (!state.finished) {
                batch += worker_lost_line;
                batch += u"\r\n";
                append_to_log(state, batch);
                finish(window, state, 1);
            }
            break;
        }
        if (auto* output = std::get_if<Output>(&event)) {
            append_log_text(output->lines, batch);
            state.events.recycle(std::move(output->lines));
        } else {
            append_to_log(state, batch);
            finish(window, state, std::get<Finished>(event).exit_code);
        }
    }
    append_to_log(state, batch);
    show_log(state, backlog);
}

HWND create_control(HWND parent, HINSTANCE instance, DWORD ex_style, const wchar_t* control_class, const wchar_t* text,
                    DWORD style, int x, int y, int width, int height, int id) {
    return CreateWindowExW(ex_style, control_class, text, style, x, y, width, height, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
}

LRESULT handle_message(HWND window, ProgressWindowState& state, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_TIMER:
        drain_events(window, state);
        return 0;
    case WM_COMMAND:
        if (LOWORD(wparam) != close_button_id) return DefWindowProcW(window, message, wparam, lparam);
        [[fallthrough]];
    case WM_CLOSE:
        if (state.finished) DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(state.finished ? state.exit_code : 1);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

LRESULT CALLBACK progress_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept {
    auto* state = reinterpret_cast<ProgressWindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!state) return DefWindowProcW(window, message, wparam, lparam);
    try {
        return handle_message(window, *state, message, wparam, lparam);
    } catch (...) {
        // Nothing may pass through the system's message dispatch back to the loop; the window
        // closes and run_progress_window fails with what was thrown (a failed allocation is "out
        // of memory").
        if (!state->thrown) state->thrown = std::current_exception();
        DestroyWindow(window);
        return 0;
    }
}

std::expected<std::int32_t, Failure> run_progress_window(EventReceiver receiver, std::string_view kind_label) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.style = 0;
    window_class.lpfnWndProc = progress_window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    window_class.lpszClassName = class_name;
    if (!RegisterClassW(&window_class)) return std::unexpected(Failure("registering setup window"));
    struct ClassGuard {
        HINSTANCE instance;
        ~ClassGuard() { UnregisterClassW(class_name, instance); }
    } class_guard{instance};

    std::wstring title = title_prefix + wide(kind_label);
    HWND window = CreateWindowExW(0, class_name, title.c_str(), WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 720, 480, nullptr, nullptr, instance, nullptr);
    if (!window) return std::unexpected(Failure("creating setup window"));

    ProgressWindowState state{.events = std::move(receiver)};
    state.log = create_control(window, instance, WS_EX_CLIENTEDGE, L"EDIT", L"",
                               WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY, 16, 16,
                               672, 356, 0);
    // Without this an EDIT control stops taking text at about 30,000 characters and later lines
    // would be lost; 0 lifts the limit to the maximum.
    SendMessageW(state.log, EM_SETLIMITTEXT, 0, 0);
    state.close_button = create_control(window, instance, 0, L"BUTTON", L"Close", WS_CHILD | WS_VISIBLE | WS_TABSTOP,
                                        584, 388, 104, 32, close_button_id);
    HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT);
    SendMessageW(state.log, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    SendMessageW(state.close_button, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    allow_close(window, state, false);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
    SetTimer(window, poll_timer_id, poll_interval_ms, nullptr);
    ShowWindow(window, SW_SHOW);

    MSG message{};
    BOOL got;
    while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        if (IsDialogMessageW(window, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (IsWindow(window)) {
        // The loop failed with the window still up: it must not reach a state that is gone.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
    }
    if (state.thrown) return std::unexpected(failure_from_exception(state.thrown));
    if (got < 0) return 1;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(message.wParam & 0xFFFFFFFFu));
}

}  // namespace setup
