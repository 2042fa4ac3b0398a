// Stand-in for telegraf.exe and vector.exe (not the upstream programs): a service that logs its
// command line, then reports RUNNING; built with BW_STAY_START_PENDING it stays START_PENDING, as
// Vector does while its first configuration fetch fails.
#include "service_program.hpp"

int main() {
#ifdef BW_STAY_START_PENDING
    return standin::run_service(standin::StartReport::StayStartPending);
#else
    return standin::run_service(standin::StartReport::Running);
#endif
}
