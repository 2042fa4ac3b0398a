// Placeholder until the PowerShell host lands: every run fails visibly.
#include "script_host.hpp"

namespace setup {

void start_setup_worker(nlohmann::json, EventSender sender) {
    sender.send(Output{"Setup failed: the script host is not built yet"});
    sender.send(Finished{1});
}

}  // namespace setup
