// Stand-in for Grafana Alloy's Windows installer, its uninstaller and the Alloy service (not the
// upstream programs). One program; its file name picks the role, as the installer lays it out:
// - alloy-installer-windows-amd64.exe /S: installs %ProgramFiles%\GrafanaLabs\Alloy with
//   alloy-windows-amd64.exe and uninstall.exe (copies of itself), creates HKLM\SOFTWARE\GrafanaLabs\Alloy
//   with its default value and Arguments only where absent (it keeps what it finds), and creates the
//   automatic service "Alloy". Without /S it would show its wizard: exit 2 here.
// - uninstall.exe /S _?=FOLDER: runs in place: stops and deletes the service, deletes the key and
//   alloy-windows-amd64.exe, and leaves itself. Without _?= it copies itself to %TEMP%, starts that
//   copy with _?= and returns at once, so a caller's wait does not wait for the removal.
// - alloy-windows-amd64.exe: the service; logs the Arguments it finds, reports RUNNING.
#include <cstring>
#include <string>

#include "installer_side.hpp"
#include "service_program.hpp"

namespace {

const char* alloy_key = "SOFTWARE\\GrafanaLabs\\Alloy";

std::string alloy_folder() { return standin::program_files() + "\\GrafanaLabs\\Alloy"; }

bool has_value(HKEY key, const char* name) { return RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; }

// While C:\winrun\hold-alloy-installer exists the installer waits, so that a test can hold a
// setup run inside it.
void wait_while_held() {
    if (GetFileAttributesA("C:\\winrun\\hold-alloy-installer") == INVALID_FILE_ATTRIBUTES) return;
    standin::log_line("alloy installer: held");
    while (GetFileAttributesA("C:\\winrun\\hold-alloy-installer") != INVALID_FILE_ATTRIBUTES) Sleep(100);
}

int install(const std::string& command_line) {
    if (command_line.find(" /S") == std::string::npos) return 2;
    wait_while_held();
    const std::string folder = alloy_folder();
    CreateDirectoryA(folder.substr(0, folder.rfind('\\')).c_str(), nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string binary = folder + "\\alloy-windows-amd64.exe";
    if (!CopyFileA(standin::own_path().c_str(), binary.c_str(), FALSE) ||
        !CopyFileA(standin::own_path().c_str(), (folder + "\\uninstall.exe").c_str(), FALSE))
        return 3;
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, alloy_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) return 4;
    if (!has_value(key, nullptr))
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(binary.c_str()), static_cast<DWORD>(binary.size() + 1));
    if (!has_value(key, "Arguments")) {
        static const char defaults[] = "run\0C:\\Program Files\\GrafanaLabs\\Alloy\\config.alloy\0\0";
        RegSetValueExA(key, "Arguments", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(defaults), sizeof defaults);
    }
    RegCloseKey(key);
    if (!standin::service_exists("Alloy") && !standin::create_service("Alloy", "\"" + binary + "\"")) return 5;
    standin::log_line("alloy installer: installed");
    return 0;
}

int uninstall(const std::string& command_line) {
    const std::size_t in_place = command_line.find("_?=");
    if (in_place == std::string::npos) {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        const std::string copy = std::string(temp) + "Un_A.exe";
        CopyFileA(standin::own_path().c_str(), copy.c_str(), FALSE);
        std::string relaunch = "\"" + copy + "\" /S _?=" + alloy_folder();
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process;
        if (!CreateProcessA(nullptr, relaunch.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) return 6;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return 0;
    }
    // NSIS reads everything after "_?=" as the folder.
    const std::string folder = command_line.substr(in_place + 3);
    if (standin::file_name(standin::own_path()) == "Un_A.exe") Sleep(3000);  // the copy works on after its caller has moved on
    standin::stop_and_delete_service("Alloy");
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, alloy_key);
    DeleteFileA((folder + "\\alloy-windows-amd64.exe").c_str());
    standin::log_line("alloy uninstaller: removed " + folder);
    return 0;
}

void log_arguments() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, alloy_key, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    char data[4096] = {};
    DWORD size = sizeof data - 2;
    if (RegQueryValueExA(key, "Arguments", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS) {
        std::string line = "alloy service arguments:";
        for (const char* part = data; *part; part += std::strlen(part) + 1) line += std::string(" [") + part + "]";
        standin::log_line(line);
    }
    RegCloseKey(key);
}

}  // namespace

int main() {
    const std::string command_line = GetCommandLineA();
    const std::string name = standin::file_name(standin::own_path());
    if (name == "alloy-installer-windows-amd64.exe") return install(command_line);
    if (name == "uninstall.exe" || name == "Un_A.exe") return uninstall(command_line);
    log_arguments();
    return standin::run_service(standin::StartReport::Running);
}
