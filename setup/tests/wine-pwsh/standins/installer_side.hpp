#pragma once
// The installer side of the upstream stand-ins: what their installers and uninstallers do on the
// machine through Windows itself (their own path, Program Files, the service manager).
#include <windows.h>

#include <string>

namespace standin {

inline std::string own_path() {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

inline std::string file_name(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

inline std::string folder_of(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }

inline std::string program_files() {
    char folder[MAX_PATH];
    GetEnvironmentVariableA("ProgramFiles", folder, MAX_PATH);
    return folder;
}

// Copies the folder $from into $to (created as needed) with everything below it, overwriting.
inline bool copy_tree(const std::string& from, const std::string& to) {
    CreateDirectoryA(to.c_str(), nullptr);
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((from + "\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool copied = true;
    do {
        const std::string name = entry.cFileName;
        if (name == "." || name == "..") continue;
        const bool folder = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        copied = folder ? copy_tree(from + "\\" + name, to + "\\" + name) : CopyFileA((from + "\\" + name).c_str(), (to + "\\" + name).c_str(), FALSE);
    } while (copied && FindNextFileA(search, &entry));
    FindClose(search);
    return copied;
}

// Deletes the folder $path with everything below it; whether it is gone.
inline bool delete_tree(const std::string& path) {
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA((path + "\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = entry.cFileName;
            if (name == "." || name == "..") continue;
            const std::string item = path + "\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) delete_tree(item);
            else DeleteFileA(item.c_str());
        } while (FindNextFileA(search, &entry));
        FindClose(search);
    }
    return RemoveDirectoryA(path.c_str()) || GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

// Polls $condition every 100 ms for at most $seconds; whether it came true.
template <typename Condition>
bool wait_for(Condition condition, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (condition()) return true;
        Sleep(100);
    }
    return condition();
}

// An automatic own-process service running LocalSystem; false when it exists already or cannot be made.
inline bool create_service(const char* name, const std::string& command) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    SC_HANDLE service = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                       SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

inline bool service_exists(const char* name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceA(manager, name, SERVICE_QUERY_STATUS) : nullptr;
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return service != nullptr;
}

// Starts the service and waits until the manager reports it running.
inline bool start_service(const char* name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceA(manager, name, SERVICE_ALL_ACCESS) : nullptr;
    bool running = false;
    if (service && StartServiceA(service, 0, nullptr)) {
        SERVICE_STATUS status;
        running = wait_for([&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING; }, 30);
    }
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return running;
}

// Stops the service, waits for its process to end (so that its program file can go next), and
// deletes it. Nothing to do when there is no such service.
inline void stop_and_delete_service(const char* name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = manager ? OpenServiceA(manager, name, SERVICE_ALL_ACCESS) : nullptr;
    if (service) {
        SERVICE_STATUS_PROCESS process{};
        DWORD needed = 0;
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process), sizeof process, &needed);
        HANDLE running = process.dwProcessId ? OpenProcess(SYNCHRONIZE, FALSE, process.dwProcessId) : nullptr;
        SERVICE_STATUS status;
        if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
            wait_for([&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; }, 30);
        }
        if (running) {
            WaitForSingleObject(running, 30000);
            CloseHandle(running);
        }
        DeleteService(service);
        CloseServiceHandle(service);
    }
    if (manager) CloseServiceHandle(manager);
}

}  // namespace standin
