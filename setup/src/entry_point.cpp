#include "entry_point.hpp"

#include "command_line.hpp"
#include "run_flow.hpp"
#include "setup_worker.hpp"

namespace setup {

int run_process(const std::expected<std::vector<std::string>, Failure>& arguments, Platform& platform) {
    // Without its arguments the run cannot know its mode; going on with none would install. The
    // flags are not read yet, so the failure shows in a box, as a command-line error does.
    if (!arguments) return report_failure(arguments.error(), false, platform);
    ParseOutcome parsed = parse_command_line(*arguments);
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
    RunStyle style = run_style(cli);
    try {
        return run_mode(select_run_mode(cli), style, platform);
    } catch (...) {
        return report_failure(failure_from_exception(std::current_exception()), style.unattended, platform);
    }
}

}  // namespace setup
