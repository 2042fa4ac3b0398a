#include "script_host.hpp"

#include <optional>
#include <utility>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "line_stream.hpp"
#include "os_error.hpp"
#include "powershell_command.hpp"
#include "process.hpp"
#include "script_request.hpp"

namespace setup {

namespace {

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    ~UniqueHandle() { reset(); }
    HANDLE get() const { return handle_; }
    HANDLE* out() { return &handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// Reads a pipe end; the writer closing its end shows as a broken pipe, which is the end of the stream.
class PipeReader : public ByteReader {
public:
    explicit PipeReader(HANDLE pipe) : pipe_(pipe) {}
    std::optional<std::size_t> read(std::span<char> buffer) override {
        DWORD got = 0;
        if (ReadFile(pipe_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return got;
        if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
        return std::nullopt;
    }

private:
    HANDLE pipe_;
};

std::optional<std::wstring> environment_variable(const wchar_t* name) {
    SetLastError(0);
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length < size ? length : 0);
    return value;
}

std::wstring own_environment_with(std::wstring_view name, std::wstring_view value) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        const wchar_t* end = block;
        while (*end) end += wcslen(end) + 1;
        entries = environment_entries(std::wstring_view(block, static_cast<std::size_t>(end - block)));
        FreeEnvironmentStringsW(block);
    }
    return environment_block_with(std::move(entries), name, value);
}

struct Pipe {
    UniqueHandle read, write;
};

// An anonymous pipe whose every end is private to this process; the child's end is made
// inheritable separately, only for the one CreateProcess call that hands it over.
std::expected<Pipe, Failure> private_pipe() {
    Pipe pipe;
    if (!CreatePipe(pipe.read.out(), pipe.write.out(), nullptr, 0)) return std::unexpected(last_os_error());
    return pipe;
}

struct ChildPipes {
    UniqueHandle stdin_write, stdout_read, stderr_read;
};

struct StartedChild {
    UniqueHandle process;
    ChildPipes pipes;
};

std::expected<StartedChild, Failure> start_powershell(const std::wstring& path, std::wstring command_line,
                                                      std::wstring environment) {
    auto in = private_pipe();
    if (!in) return std::unexpected(in.error());
    auto out = private_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = private_pipe();
    if (!err) return std::unexpected(err.error());
    HANDLE child_ends[] = {in->read.get(), out->write.get(), err->write.get()};
    for (HANDLE end : child_ends)
        if (!SetHandleInformation(end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return std::unexpected(last_os_error());

    // Only the three pipe ends are handed down: never the setup's own standard handles, nor any
    // other inheritable handle of this process.
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<char> list_storage(list_size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return std::unexpected(last_os_error());
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } guard{list};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, child_ends, sizeof child_ends, nullptr, nullptr))
        return std::unexpected(last_os_error());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in->read.get();
    startup.StartupInfo.hStdOutput = out->write.get();
    startup.StartupInfo.hStdError = err->write.get();
    startup.lpAttributeList = list;
    PROCESS_INFORMATION process{};
    BOOL created = CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                  environment.data(), nullptr, &startup.StartupInfo, &process);
    if (!created) return std::unexpected(last_os_error().with_context("starting Windows PowerShell 5.1"));
    CloseHandle(process.hThread);
    // The child's ends close here with the pipes' scope: each stream ends once the child lets go.
    return StartedChild{UniqueHandle(process.hProcess),
                        ChildPipes{std::move(in->write), std::move(out->read), std::move(err->read)}};
}

std::expected<void, Failure> write_all(HANDLE pipe, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(pipe, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_os_error());
        if (written == 0) return std::unexpected(Failure("failed to write whole buffer"));
        bytes.remove_prefix(written);
    }
    return {};
}

}  // namespace

void stream_lines(HANDLE pipe, EventSender sender) {
    UniqueHandle owned(pipe);
    PipeReader reader(pipe);
    forward_lines(reader, sender);
}

std::expected<std::int32_t, Failure> run_setup_script(nlohmann::json request, EventSender sender) {
    std::string script = render_setup_script();
    std::wstring path = powershell_path(environment_variable(L"SystemRoot"));
    std::vector<std::wstring> arguments = powershell_arguments();
    std::wstring command_line = build_command_line(path, arguments);
    auto exe = own_executable_path();
    if (!exe) return std::unexpected(exe.error());

    auto child = start_powershell(path, std::move(command_line), own_environment_with(setup_exe_variable, *exe));
    if (!child) return std::unexpected(child.error());

    {
        UniqueHandle input = std::move(child->pipes.stdin_write);  // closed right after the write, either way
        auto envelope = build_script_envelope(script, request);
        if (!envelope) return std::unexpected(envelope.error());
        if (auto written = write_all(input.get(), *envelope); !written) return std::unexpected(written.error());
    }

    std::thread errors;
    try {
        errors = std::thread(stream_lines, child->pipes.stderr_read.get(), sender);
        child->pipes.stderr_read.release();  // the reader thread closes it
    } catch (const std::system_error& error) {
        return std::unexpected(Failure(error.what()).with_context("reading standard error"));
    }
    stream_lines(child->pipes.stdout_read.release(), sender);

    if (WaitForSingleObject(child->process.get(), INFINITE) == WAIT_FAILED) {
        errors.detach();
        return std::unexpected(last_os_error());
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(child->process.get(), &code)) {
        errors.detach();
        return std::unexpected(last_os_error());
    }
    errors.join();
    return static_cast<std::int32_t>(code);
}

void start_setup_worker(nlohmann::json request, EventSender sender) {
    std::thread([request = std::move(request), sender = std::move(sender)]() mutable {
        std::int32_t code = 1;
        auto result = run_setup_script(std::move(request), EventSender(sender));
        if (result) code = *result;
        else sender.send(Output{"Setup failed: " + result.error().report_text()});
        sender.send(Finished{code});
    }).detach();
}

}  // namespace setup
