// Entry point of setup.exe: parse the command line, then run the one mode it selects.
#include <windows.h>

#include "command_line.hpp"
#include "process.hpp"
#include "run_flow.hpp"
#include "text.hpp"
#include "windows_platform.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace setup;
    WindowsPlatform platform;
    ParseOutcome parsed = parse_command_line(process_arguments());
    if (auto* info = std::get_if<InfoRequest>(&parsed)) {
        platform.write_stdout(info->text);
        return 0;
    }
    if (auto* error = std::get_if<CommandLineError>(&parsed)) {
        // Shown in a box even for --quiet: the flags have not been read.
        platform.show_failure(error->message);
        return 2;
    }
    const Cli& cli = std::get<Cli>(parsed);
    return run_mode(select_run_mode(cli), run_style(cli), platform);
}
