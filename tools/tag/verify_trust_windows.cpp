// bw-verify-trust FILE: WinVerifyTrust's answer for FILE's Authenticode signature, with the action
// that `signtool verify /pa` takes, printed in hex; exits 0 when it is 0 (verified), otherwise 1.
// A test helper: under Wine it checks the signature and the image digest, not the chain to a root.

#include <windows.h>

#include <softpub.h>
#include <wintrust.h>

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: bw-verify-trust FILE\n", stderr);
        return 2;
    }
    const std::wstring path = std::filesystem::path(argv[1]).make_preferred().wstring();
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    std::printf("0x%08lX\n", static_cast<unsigned long>(status));
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return status == 0 ? 0 : 1;
}
