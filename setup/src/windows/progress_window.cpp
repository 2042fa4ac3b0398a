// Placeholder until the progress window lands: drains the events and returns the exit code.
#include "progress_window.hpp"

namespace setup {

int run_progress_window(EventReceiver receiver, std::string_view) {
    int code = 1;
    while (auto event = receiver.receive())
        if (auto* finished = std::get_if<Finished>(&*event)) code = finished->exit_code;
    return code;
}

}  // namespace setup
