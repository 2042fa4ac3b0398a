// prompt-probe.exe ARGS...: setup.exe's whole run for the arguments, with one change: a failure
// report is written to standard output as "box=TEXT" instead of into a message box. A run without a
// display shows no box at all, neither the confirmation nor the report of its failure; this shows
// what the report would say. Exits with the run's exit code.
//
// With BW_PROBE_TRUST_OWN_USER=1 in its environment the run log may also go into folders owned by
// this process's own user: Wine reports its one user as the owner of every file, where Windows
// would report Administrators or SYSTEM, so setup.exe itself never writes its run log under Wine.
#include <windows.h>

#include <cstdint>
#include <string>

#include "entry_point.hpp"
#include "handle.hpp"
#include "process.hpp"
#include "windows_platform.hpp"

// The probe carries no runner payload.
extern "C" const std::uint8_t bw_runner_payload_begin[] = {0};
extern "C" const std::uint8_t bw_runner_payload_end[] = {0};

namespace {

bool owned_by_the_system_or_this_user(PSID owner) {
    if (setup::owned_by_the_system(owner)) return true;
    setup::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.out())) return false;
    alignas(TOKEN_USER) unsigned char buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD length = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &length)) return false;
    return EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

class ReportingPlatform final : public setup::WindowsPlatform {
public:
    ReportingPlatform() {
        wchar_t value[2] = {};
        if (GetEnvironmentVariableW(L"BW_PROBE_TRUST_OWN_USER", value, 2) == 1 && value[0] == L'1')
            log_owner_trust_ = owned_by_the_system_or_this_user;
    }
    void show_failure(std::string_view text) override { write_stdout("box=" + std::string(text) + "\n"); }
};

}  // namespace

int wmain() {
    ReportingPlatform platform;
    return setup::run_process(setup::process_arguments(), platform);
}
