#pragma once
// The runner's command line: one command and its options, help and version texts.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace setup::runner {

struct ShowHelp {
    friend bool operator==(const ShowHelp&, const ShowHelp&) = default;
};
struct ShowVersion {
    friend bool operator==(const ShowVersion&, const ShowVersion&) = default;
};
struct Install {
    std::string server_url;
    std::optional<std::string> token_file;
    friend bool operator==(const Install&, const Install&) = default;
};
struct Uninstall {
    bool purge = false;
    friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
// Started by the service manager.
struct RunService {
    friend bool operator==(const RunService&, const RunService&) = default;
};
using RunnerCommand = std::variant<ShowHelp, ShowVersion, Install, Uninstall, RunService>;

// A command-line error. The message never repeats an argument's value, which could be a secret
// typed in the wrong place.
struct UsageError {
    std::string message;
    friend bool operator==(const UsageError&, const UsageError&) = default;
};

inline constexpr const char* service_name = "brindlewave-agent";
inline constexpr const char* token_variable = "BRINDLEWAVE_ENROLLMENT_TOKEN";

// Parses the arguments after the program name.
std::expected<RunnerCommand, UsageError> parse_runner_command(std::span<const std::string> arguments);

std::string runner_help_text();
std::string runner_version_text();

}  // namespace setup::runner
