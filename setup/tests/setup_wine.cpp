#include "setup_wine.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace setup_test {

namespace {

std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Output of a shell command, or nothing when it fails.
std::optional<std::string> command_output(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    return pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

std::string test_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display ? display : BW_XVFB_DISPLAY;
}

}  // namespace

fs::path windows_build(const std::string& relative) { return fs::path(BW_WINDOWS_BUILD_DIR) / relative; }

std::string wine_path(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

fs::path prefix_path(const std::string& relative) {
    const char* prefix = std::getenv("WINEPREFIX");
    return fs::path(prefix ? prefix : "") / relative;
}

fs::path scratch_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("bw-setup-" + std::to_string(getpid())) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string installer_with_profile(const std::string& profile_json) {
    std::string image = read_bytes(windows_build("setup/setup.exe"));
    const std::string trailer("BrindlewaveUnsignedSetup\0", 25);
    if (!image.ends_with(trailer)) {  // a build without its slot: give it the empty one
        image += std::string("BrindlewaveSetup\0", 17) + std::string(16384 - 17, '\0') + trailer;
    }
    std::size_t block = image.size() - tag_slot_size;
    std::uint32_t length = static_cast<std::uint32_t>(profile_json.size());
    for (int i = 0; i < 4; ++i) image[block + 17 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    image.replace(block + 21, profile_json.size(), profile_json);
    return image;
}

Running::Running(const Launch& launch) {
    static int counter = 0;
    dir_ = scratch_dir("run-" + std::to_string(++counter));
    // Quiet Wine (its loader's hints would land in the captured standard error) on the test display.
    std::string command = "cd " + quoted(dir_.string()) +
                          " && exec env " +
                          (launch.without_display ? std::string("-u DISPLAY") : "DISPLAY=" + quoted(test_display())) +
                          " WINEDEBUG=" + quoted(launch.winedebug) + " WINEDLLOVERRIDES=mscoree,mshtml=";
    // Later entries win over the defaults above.
    for (const std::string& entry : launch.environment) command += " " + quoted(entry);
    command += " timeout -k 5 " + std::to_string(launch.timeout.count()) + " wine " +
               quoted(windows_build("setup/tests/windows/bw-launch.exe").string());
    if (launch.limited) command += " --limited";
    if (launch.hidden_station) command += " --hidden-station";
    if (!launch.moved_to.empty()) command += " --move-after-start " + quoted(wine_path(launch.moved_to));
    command += " " + quoted(wine_path(dir_ / "exit-code")) + " " + quoted(wine_path(launch.program));
    for (const std::string& argument : launch.arguments) command += " " + quoted(argument);
    command += " </dev/null >" + quoted((dir_ / "out").string()) + " 2>" + quoted((dir_ / "err").string());
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

Running::~Running() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

Finished Running::wait() {
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    Finished finished{std::nullopt, read_bytes(dir_ / "out"), read_bytes(dir_ / "err"),
                      WIFEXITED(status_) ? WEXITSTATUS(status_) : -1};
    std::string code = read_bytes(dir_ / "exit-code");
    if (!code.empty()) finished.exit_code = static_cast<std::int32_t>(std::stoul(code));
    return finished;
}

std::ostream& operator<<(std::ostream& out, const Finished& finished) {
    out << "exit code " << (finished.exit_code ? std::to_string(*finished.exit_code) : "none") << ", launcher status "
        << finished.launcher_status << ", stdout [" << finished.out << "], stderr [" << finished.err << "]";
    return out;
}

Finished run(const Launch& launch) { return Running(launch).wait(); }

std::optional<std::string> wait_for_window(const std::string& title, std::chrono::seconds deadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (auto found = command_output("DISPLAY=" + quoted(test_display()) + " xdotool search --onlyvisible --name " + quoted("^" + title + "$") + " 2>/dev/null")) {
            std::string id = found->substr(0, found->find('\n'));
            if (!id.empty()) return id;
        }
        std::this_thread::sleep_for(100ms);  // polling interval, not a wait for the window
    }
    return std::nullopt;
}

std::optional<std::string> answer_box(const std::string& title, const std::string& button) {
    std::string command = "env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY=" + quoted(test_display()) +
                          " timeout -k 5 90 wine " + quoted(windows_build("setup/tests/windows/bw-answer-box.exe").string()) +
                          " " + quoted(title) + " " + quoted(button) + " 60 </dev/null 2>/dev/null";
    return command_output(command);
}

bool screenshot(const fs::path& png) {
    return std::system(("DISPLAY=" + quoted(test_display()) + " import -window root " + quoted(png.string()) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace setup_test
