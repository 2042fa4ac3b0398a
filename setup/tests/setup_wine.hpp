#pragma once
// Drives the Windows build's setup.exe under Wine for the integration tests: full 32-bit exit codes
// through bw-launch.exe, standard output and standard error captured apart, installers prepared
// from the built template, and the X windows a run shows (xdotool, Xvfb).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace setup_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path windows_build(const std::string& relative);  // below BW_WINDOWS_BUILD_DIR
std::string wine_path(const fs::path& path);           // Z:\... as Windows programs see it
fs::path scratch_dir(const std::string& name);          // fresh, per test process
std::string read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::string& bytes);

// The built template with the profile written into its tag slot ("" keeps it a template). A build
// that ends without the slot gets the empty one appended first.
std::string installer_with_profile(const std::string& profile_json);
inline constexpr std::size_t tag_slot_size = 16409;

struct Launch {
    fs::path program;
    std::vector<std::string> arguments;
    bool limited = false;  // start with the linked, non-elevated token
    std::chrono::seconds timeout = 120s;
    fs::path moved_to{};  // when set, the program's file is moved here once it has started
    bool without_display = false;  // no X display: the program can create no window
    std::vector<std::string> environment{};  // more NAME=value entries for the Wine process
};

struct Finished {
    std::optional<std::int32_t> exit_code;  // none when the launcher did not report one
    std::string out, err;
    int launcher_status = -1;  // Unix exit status of wine bw-launch.exe (124: timed out)
};
// For failure messages: how the run ended and what it wrote.
std::ostream& operator<<(std::ostream& out, const Finished& finished);

// A run in the background (for windows to answer while it runs).
class Running {
public:
    explicit Running(const Launch& launch);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    // Waits for the end (the launch's timeout ends a hung run).
    Finished wait();

private:
    pid_t pid_ = -1;
    int status_ = -1;
    fs::path dir_;
};

Finished run(const Launch& launch);

// The id of the first visible X window whose name is exactly `title`, waited for until the deadline.
std::optional<std::string> wait_for_window(const std::string& title, std::chrono::seconds deadline = 60s);
// Answers the message box titled `title` with its "ok" or "cancel" button (bw-answer-box.exe);
// returns the box's message text, or nothing when no box was answered.
std::optional<std::string> answer_box(const std::string& title, const std::string& button);
// Saves the whole screen as PNG (imagemagick).
bool screenshot(const fs::path& png);

}  // namespace setup_test
