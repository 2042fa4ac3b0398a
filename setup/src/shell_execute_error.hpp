#pragma once
// The error code of a failed ShellExecuteExW. Windows sets the thread's last error; Wine leaves it
// at 0 and says what went wrong only in hInstApp, as one of the older SE_ERR_* values, so without
// this a relaunch that could not start read "(os error 0)".

#include <cstdint>

namespace setup {

// The last error when there is one, else the system error code that hInstApp's SE_ERR_* value
// stands for (0 when it stands for none).
std::uint32_t shell_execute_error(std::uint32_t last_error, std::intptr_t instance_result);

}  // namespace setup
