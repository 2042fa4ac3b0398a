// brindlewave-agent.exe: the Brindlewave Agent runner, a Windows service that connects the machine
// to a Brindlewave server. setup.exe carries it and runs its install and uninstall commands.
#include <windows.h>

#include <string>
#include <vector>

#include "console.hpp"
#include "runner_actions.hpp"
#include "runner_command.hpp"
#include "service_main.hpp"
#include "text.hpp"

namespace setup::runner {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

int report_failure(const char* command, const Failure& failure) {
    print_error(std::string("brindlewave-agent: ") + command + " failed: " + failure.report_text() + "\n");
    return 1;
}

int run(const RunnerCommand& command) {
    return std::visit(
        Overloaded{
            [](const ShowHelp&) {
                print(runner_help_text());
                return 0;
            },
            [](const ShowVersion&) {
                print(runner_version_text());
                return 0;
            },
            [](const Install& install) {
                auto done = install_runner(install);
                return done ? 0 : report_failure("install", done.error());
            },
            [](const Uninstall& uninstall) {
                auto done = uninstall_runner(uninstall);
                return done ? 0 : report_failure("uninstall", done.error());
            },
            [](const RunService&) { return run_service(); },
        },
        command);
}

}  // namespace
}  // namespace setup::runner

int wmain(int argc, wchar_t** argv) {
    // DLLs loaded by name on demand come from System32 only, never from the program's folder.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    using namespace setup::runner;
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(setup::narrow(argv[i]));
    auto command = parse_runner_command(arguments);
    if (!command) {
        print_error("brindlewave-agent: " + command.error().message + "\nRun brindlewave-agent.exe --help for usage.\n");
        return 2;
    }
    return run(*command);
}
