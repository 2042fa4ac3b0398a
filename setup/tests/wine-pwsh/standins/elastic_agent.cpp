// Stand-in for Elastic Agent's elastic-agent.exe (not the upstream program), for the commands the
// setup gives it. Each command's arguments go to the stand-in log as "[argument]" items, exactly as
// Windows split them.
// - install --non-interactive --url URL --enrollment-token TOKEN [--insecure]: installs the whole
//   distribution folder it runs from under %ProgramFiles%\Elastic\Agent, keeps its identity there
//   (fleet.enc), creates the automatic service "Elastic Agent" on the installed copy and starts it.
//   Its log lines go to standard error; one repeats the token, so that a test sees the caller
//   redact an upstream line. Without --non-interactive it would ask for confirmation: exit 2 here.
// - uninstall --force, run from the installed folder: stops and deletes the service and removes the
//   installed folder. Its own running file cannot be deleted, so it is moved out of the way first
//   and deleted at the next restart, as Windows programs remove themselves.
// - no arguments: the service; reports RUNNING.
#include <cstdio>
#include <string>
#include <vector>

#include "installer_side.hpp"
#include "service_program.hpp"

namespace {

const char* service_name = "Elastic Agent";

std::string installed_folder() { return standin::program_files() + "\\Elastic\\Agent"; }

void log_arguments(const std::vector<std::string>& arguments) {
    std::string line = "elastic-agent arguments:";
    for (const auto& argument : arguments) line += " [" + argument + "]";
    standin::log_line(line);
}

void log_to_error_stream(const std::string& message) {
    std::fprintf(stderr, "{\"log.level\":\"info\",\"message\":\"%s\"}\n", message.c_str());
    std::fflush(stderr);
}

int fail(const std::string& message, int code) {
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    return code;
}

int install(const std::vector<std::string>& arguments) {
    std::string url, token;
    bool non_interactive = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        if (flag == "--non-interactive") non_interactive = true;
        else if (flag == "--insecure") continue;
        else if ((flag == "--url" || flag == "--enrollment-token") && i + 1 < arguments.size()) (flag == "--url" ? url : token) = arguments[++i];
        else return fail("unknown flag: " + flag, 1);
    }
    if (!non_interactive) return fail("confirmation needed; run with --non-interactive", 2);
    if (url.empty() || token.empty()) return fail("--url and --enrollment-token are required", 1);
    if (standin::service_exists(service_name)) return fail("Elastic Agent is already installed", 1);

    std::printf("Elastic Agent will be installed at %s and will run as a service.\n", installed_folder().c_str());
    std::fflush(stdout);
    CreateDirectoryA((standin::program_files() + "\\Elastic").c_str(), nullptr);
    if (!standin::copy_tree(standin::folder_of(standin::own_path()), installed_folder())) return fail("copying the distribution", 3);
    log_to_error_stream("Starting enrollment to URL: " + url);
    log_to_error_stream("Enrolling with token " + token + " into Fleet");
    FILE* identity = std::fopen((installed_folder() + "\\fleet.enc").c_str(), "wb");
    if (!identity) return fail("writing fleet.enc", 3);
    std::fputs("stand-in identity, encrypted\n", identity);
    std::fclose(identity);
    if (!standin::create_service(service_name, "\"" + installed_folder() + "\\elastic-agent.exe\"")) return fail("creating the service", 4);
    if (!standin::start_service(service_name)) return fail("starting the service", 5);
    log_to_error_stream("Elastic Agent successfully enrolled");
    std::printf("Elastic Agent has been successfully installed.\n");
    return 0;
}

int uninstall(const std::vector<std::string>& arguments) {
    if (arguments.size() != 2 || arguments[1] != "--force") return fail("confirmation needed; run with --force", 2);
    const std::string self = standin::own_path();
    if (_stricmp(standin::folder_of(self).c_str(), installed_folder().c_str()) != 0)
        return fail("uninstall must run from " + installed_folder(), 1);
    standin::stop_and_delete_service(service_name);
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string moved = std::string(temp) + "elastic-agent-removed-" + std::to_string(GetCurrentProcessId()) + ".exe";
    if (!MoveFileExA(self.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING)) return fail("moving the running program aside", 3);
    MoveFileExA(moved.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    if (!standin::delete_tree(installed_folder())) return fail("removing " + installed_folder(), 3);
    RemoveDirectoryA((standin::program_files() + "\\Elastic").c_str());  // only when empty
    std::printf("Elastic Agent has been uninstalled.\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) return standin::run_service(standin::StartReport::Running);
    log_arguments(arguments);
    if (arguments[0] == "install") return install(arguments);
    if (arguments[0] == "uninstall") return uninstall(arguments);
    return fail("unknown command \"" + arguments[0] + "\"", 1);
}
