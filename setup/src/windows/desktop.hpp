#pragma once
// Whether anyone can see this process's windows.

namespace setup {

// True when the process's window station is visible (WSF_VISIBLE): the interactive one of a
// signed-in session. False in a service session, a task or a deployment agent running as SYSTEM,
// or on any window station created apart. When the system cannot tell, true: the run then behaves
// as it always has.
bool window_station_visible();

}  // namespace setup
