#pragma once
// The runner as the service manager starts it: reports running and idles until it is stopped.

namespace setup::runner {

// Connects to the service manager and returns when the service has stopped; 1 when the process
// was not started by the service manager.
int run_service();

}  // namespace setup::runner
