#pragma once
// The command line of setup.exe: the parsed options, the one mode they select and the two
// run-style flags that travel with every mode.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "failure.hpp"
#include "installer/profile.hpp"

namespace setup {

inline constexpr std::string_view command_name = "brindlewave-setup";
// The version line printed by --version is the command name, a blank and this text.
inline constexpr std::string_view version_text = BW_VERSION " (" BW_BUILD_COMMIT ")";

struct Cli {
    bool quiet = false;
    bool console = false;
    std::optional<std::string> uninstall;
    bool purge = false;
    std::optional<std::string> activate;
    std::optional<std::string> watch;
    std::optional<std::string> write_uninstaller;  // paths are WTF-8 (see wtf8.hpp)
    std::optional<std::string> extract_runner;

    friend bool operator==(const Cli&, const Cli&) = default;
};

// Help or version asked for: the text for standard output, exit code 0.
struct InfoRequest {
    std::string text;
};
// Anything else the parser refused: the text for a message box, exit code 2.
struct CommandLineError {
    std::string message;
};
using ParseOutcome = std::variant<Cli, InfoRequest, CommandLineError>;

// Parses the arguments after the program name (8-bit text as wtf8_from_utf16 makes it).
ParseOutcome parse_command_line(const std::vector<std::string>& arguments);

struct WriteUninstaller {
    std::string path;
};
struct ExtractRunner {
    std::string path;
};
struct UninstallAgent {
    std::string kind;
    bool purge = false;
};
struct ActivateAgent {
    std::string kind;
};
struct WatchAgent {
    std::string kind;
};
struct InstallAgent {};
using RunMode = std::variant<WriteUninstaller, ExtractRunner, UninstallAgent, ActivateAgent, WatchAgent, InstallAgent>;

// The first present of: write_uninstaller, extract_runner, uninstall, activate, watch; else install.
RunMode select_run_mode(const Cli& cli);

struct RunStyle {
    bool unattended = false;      // no prompt, no window, failures on standard error
    bool console_output = false;  // script output lines on standard output
};
// Without a visible desktop every run is unattended: a prompt or window there would wait for ever.
RunStyle run_style(const Cli& cli, bool desktop_visible);

// Exact, case-sensitive match of a kind id; "unknown agent kind" otherwise.
std::expected<installer::AgentKind, Failure> parse_agent_kind(std::string_view text);

}  // namespace setup
