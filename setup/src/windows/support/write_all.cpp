#include "write_all.hpp"

#include "os_error.hpp"

namespace setup {

std::expected<void, Failure> write_all(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_os_error());
        if (written == 0) return std::unexpected(Failure("failed to write whole buffer"));
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace setup
