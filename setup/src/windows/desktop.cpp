#include "desktop.hpp"

#include <windows.h>

namespace setup {

bool window_station_visible() {
    HWINSTA station = GetProcessWindowStation();  // not to be closed
    USEROBJECTFLAGS flags{};
    if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) return true;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace setup
