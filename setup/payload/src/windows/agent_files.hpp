#pragma once
// The runner's own files in its data folder, %ProgramData%\Brindlewave\brindlewave-agent:
// enrollment.json (the agent's credential, readable only by the system and administrators) and
// logs\runner.log. The setup keeps its own installation.json in the same folder; the runner
// never touches that.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "enrollment.hpp"
#include "failure.hpp"

namespace setup::runner {

// The saved enrollment, nothing when there is none.
std::expected<std::optional<Enrollment>, Failure> load_enrollment();
// Replaces the saved enrollment at once; the new file is private from its creation.
std::expected<void, Failure> save_enrollment(const Enrollment& enrollment);
// Removes the enrollment and the logs (what is already gone is no error).
std::expected<void, Failure> purge_agent_files();
// Appends a time-stamped line to the log; a log that cannot be written is skipped.
void append_log(std::string_view line);

}  // namespace setup::runner
