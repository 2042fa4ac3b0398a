#include "entry_point.hpp"

#include <optional>

#include "command_line.hpp"
#include "run_flow.hpp"
#include "setup_worker.hpp"

namespace setup {

namespace {

// A command-line error: in a box on a visible desktop (the flags are not read, so even for
// --quiet), else on standard error, where no box would wait for a person who is not there.
int report_command_line_error(const std::vector<std::string>& arguments, const std::string& message,
                              bool desktop_visible, Platform& platform) {
    constexpr int exit_code = 2;
    if (auto subject = subject_of_arguments(arguments))
        platform.record_failure(failure_record(*subject, message, exit_code));
    if (desktop_visible) platform.show_failure(message);
    else platform.write_stderr(message + "\n");
    return exit_code;
}

}  // namespace

int run_process(const std::expected<std::vector<std::string>, Failure>& arguments, Platform& platform) {
    const bool desktop_visible = platform.desktop_visible();
    // Without its arguments the run cannot know its mode; going on with none would install. The
    // flags are not read yet, so the failure shows in a box, as a command-line error does.
    if (!arguments) return report_run_failure(arguments.error(), RunSubject{}, !desktop_visible, platform);
    ParseOutcome parsed = parse_command_line(*arguments);
    if (auto* info = std::get_if<InfoRequest>(&parsed)) {
        platform.write_stdout(info->text);
        return 0;
    }
    if (auto* error = std::get_if<CommandLineError>(&parsed))
        return report_command_line_error(*arguments, error->message, desktop_visible, platform);
    const Cli& cli = std::get<Cli>(parsed);
    RunStyle style = run_style(cli, desktop_visible);
    std::optional<RunMode> mode;
    try {
        mode = select_run_mode(cli);
        return run_mode(*mode, style, platform);
    } catch (...) {
        Failure failure = failure_from_exception(std::current_exception());
        if (auto subject = mode ? subject_of_mode(*mode) : std::nullopt)
            return report_run_failure(failure, *subject, style.unattended, platform);
        return report_failure(failure, style.unattended, platform);
    }
}

}  // namespace setup
