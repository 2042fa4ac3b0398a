#include "runner_command.hpp"

#include <string_view>

namespace setup::runner {

namespace {

// The option names that would carry an enrollment token. The token travels only in the
// environment, so that it never shows in a process list or a command log.
bool is_token_option(std::string_view name) { return name == "--enrollment-token" || name == "--token"; }

struct Option {
    std::string_view name;
    std::optional<std::string_view> inline_value;  // "--name=value"
};

Option split_option(std::string_view argument) {
    const auto equals = argument.find('=');
    if (!argument.starts_with("--") || equals == std::string_view::npos) return {argument, std::nullopt};
    return {argument.substr(0, equals), argument.substr(equals + 1)};
}

UsageError unexpected(std::string_view command, std::string_view argument) {
    // Only option names are repeated; a stray word could be a token pasted on the command line.
    if (argument.starts_with("-")) return {"unknown option for " + std::string(command) + ": " + std::string(split_option(argument).name)};
    return {"unexpected argument for " + std::string(command)};
}

std::expected<RunnerCommand, UsageError> parse_install(std::span<const std::string> rest) {
    Install install;
    bool has_url = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const Option option = split_option(rest[i]);
        std::string* target = nullptr;
        if (option.name == "--server-url") {
            if (has_url) return std::unexpected(UsageError{"--server-url given more than once"});
            has_url = true;
            target = &install.server_url;
        } else if (option.name == "--enrollment-token-file") {
            if (install.token_file) return std::unexpected(UsageError{"--enrollment-token-file given more than once"});
            target = &install.token_file.emplace();
        } else {
            return std::unexpected(unexpected("install", rest[i]));
        }
        if (option.inline_value) {
            *target = *option.inline_value;
        } else if (i + 1 < rest.size()) {
            *target = rest[++i];
        } else {
            return std::unexpected(UsageError{std::string(option.name) + " needs a value"});
        }
        if (target->empty()) return std::unexpected(UsageError{std::string(option.name) + " needs a value"});
    }
    if (!has_url) return std::unexpected(UsageError{"install needs --server-url URL"});
    return install;
}

}  // namespace

std::expected<RunnerCommand, UsageError> parse_runner_command(std::span<const std::string> arguments) {
    // A token on the command line is refused before anything else looks at the arguments.
    for (const std::string& argument : arguments)
        if (is_token_option(split_option(argument).name))
            return std::unexpected(UsageError{std::string("the enrollment token is not taken on the command line; set ") +
                                              token_variable + " or use --enrollment-token-file"});
    for (const std::string& argument : arguments)
        if (argument == "--help" || argument == "-h") return ShowHelp{};
    if (arguments.empty()) return std::unexpected(UsageError{"no command given"});
    const std::string_view command = arguments.front();
    const auto rest = arguments.subspan(1);
    if (command == "--version") {
        if (!rest.empty()) return std::unexpected(unexpected("--version", rest.front()));
        return ShowVersion{};
    }
    if (command == "install") return parse_install(rest);
    if (command == "uninstall") {
        Uninstall uninstall;
        for (const std::string& argument : rest) {
            if (argument != "--purge" || uninstall.purge) return std::unexpected(unexpected("uninstall", argument));
            uninstall.purge = true;
        }
        return uninstall;
    }
    if (command == "service") {
        if (!rest.empty()) return std::unexpected(unexpected("service", rest.front()));
        return RunService{};
    }
    if (command.starts_with("-")) return std::unexpected(UsageError{"unknown option: " + std::string(split_option(command).name)});
    return std::unexpected(UsageError{"unknown command"});
}

std::string runner_help_text() {
    return "Brindlewave Agent runner " BW_VERSION "\n"
           "Connects this machine to a Brindlewave server as the Windows service \"brindlewave-agent\".\n"
           "This build idles as a service until it is stopped; it does not run the server's browser\n"
           "and desktop tests.\n"
           "\n"
           "Usage:\n"
           "  brindlewave-agent.exe install --server-url URL [--enrollment-token-file PATH]\n"
           "  brindlewave-agent.exe uninstall [--purge]\n"
           "  brindlewave-agent.exe --help | --version\n"
           "\n"
           "Commands:\n"
           "  install      Windows: install (or upgrade) the runner as a service\n"
           "  uninstall    Windows: remove the service\n"
           "  service      run as the service (started by the service manager)\n"
           "\n"
           "Options:\n"
           "  --server-url URL              the server's agent listener (https://; http:// only on loopback)\n"
           "  --enrollment-token-file PATH  read the enrollment token from this file\n"
           "  --purge                       Also remove the enrollment, config and logs\n"
           "  -h, --help                    show this help\n"
           "  --version                     show the version\n"
           "\n"
           "install reads the enrollment token from the environment variable\n"
           "BRINDLEWAVE_ENROLLMENT_TOKEN, or from the file given with --enrollment-token-file, and asks\n"
           "for it in a console when neither is there; it never takes the token on the command line.\n"
           "An agent enrolled with the same server keeps its identity and is not enrolled again.\n"
           "install and uninstall must run elevated. Exit code 0 on success, 1 on failure, 2 on a\n"
           "command-line error.\n";
}

std::string runner_version_text() { return "brindlewave-agent " BW_VERSION "\n"; }

}  // namespace setup::runner
