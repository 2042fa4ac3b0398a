#include "shell_execute_error.hpp"

namespace setup {

std::uint32_t shell_execute_error(std::uint32_t last_error, std::intptr_t instance_result) {
    if (last_error != 0) return last_error;
    // SE_ERR_* values (shellapi.h) and the system error codes they stand for (winerror.h).
    switch (instance_result) {
    case 0:   // out of memory or resources
    case 8:   // SE_ERR_OOM
        return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case 2:   // SE_ERR_FNF
    case 3:   // SE_ERR_PNF
    case 5:   // SE_ERR_ACCESSDENIED
    case 11:  // ERROR_BAD_FORMAT
        return static_cast<std::uint32_t>(instance_result);
    case 26:  // SE_ERR_SHARE
        return 32;  // ERROR_SHARING_VIOLATION
    case 27:  // SE_ERR_ASSOCINCOMPLETE
    case 31:  // SE_ERR_NOASSOC
        return 1155;  // ERROR_NO_ASSOCIATION
    case 28:  // SE_ERR_DDETIMEOUT
    case 29:  // SE_ERR_DDEFAIL
    case 30:  // SE_ERR_DDEBUSY
        return 1156;  // ERROR_DDE_FAIL
    case 32:  // SE_ERR_DLLNOTFOUND
        return 1157;  // ERROR_DLL_NOT_FOUND
    default:
        return 0;
    }
}

}  // namespace setup
