#include "token_source.hpp"

#include <windows.h>

#include "console.hpp"
#include "handle.hpp"
#include "os_error.hpp"
#include "runner_command.hpp"
#include "text.hpp"

namespace setup::runner {

namespace {

std::string trimmed(std::string text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && is_space(text[start])) ++start;
    return text.substr(start);
}

std::expected<std::string, Failure> read_token_file(const std::string& path) {
    UniqueHandle file(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return std::unexpected(last_os_error().with_context("reading the enrollment token file"));
    std::string text(4097, '\0');
    DWORD read = 0;
    const BOOL ok = ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    if (!ok) return std::unexpected(last_os_error().with_context("reading the enrollment token file"));
    text.resize(read);
    return trimmed(std::move(text));
}

std::optional<std::string> token_from_environment() {
    const std::wstring name = wide(token_variable);
    const DWORD length = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (length == 0) return std::nullopt;
    std::wstring value(length, L'\0');
    value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), length));
    if (value.empty()) return std::nullopt;
    return trimmed(narrow(value));
}

// Asks on the console with echo off; nothing when standard input is not a console.
std::optional<std::string> token_from_console() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return std::nullopt;
    print("Enrollment token: ");
    SetConsoleMode(input, (mode | ENABLE_LINE_INPUT) & ~ENABLE_ECHO_INPUT);
    std::wstring line(4100, L'\0');
    DWORD read = 0;
    const BOOL ok = ReadConsoleW(input, line.data(), static_cast<DWORD>(line.size()), &read, nullptr);
    SetConsoleMode(input, mode);
    print("\n");
    if (!ok) return std::nullopt;
    line.resize(read);
    return trimmed(narrow(line));
}

}  // namespace

std::expected<std::string, Failure> read_enrollment_token(const std::optional<std::string>& token_file) {
    std::optional<std::string> token;
    if (token_file) {
        auto read = read_token_file(*token_file);
        if (!read) return std::unexpected(std::move(read.error()));
        token = std::move(*read);
    } else {
        token = token_from_environment();
        if (!token) token = token_from_console();
    }
    if (!token || token->empty())
        return std::unexpected(Failure(std::string("no enrollment token: set ") + token_variable +
                                       " (the token is never taken on the command line)"));
    return *token;
}

}  // namespace setup::runner
