#pragma once
// A copy of setup's own bytes for the elevated script to run (BRINDLEWAVE_SETUP_EXE), in a new
// folder that only SYSTEM and Administrators may change: the folder the installer came from may
// be writable by anyone, and the script copies the file it is given into the program folder,
// where the SYSTEM tasks run it.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "failure.hpp"

namespace setup {

class PrivateCopy {
public:
    // Creates a new folder below the system's Temp folder (never one that exists already) with
    // access rules for SYSTEM and Administrators alone, and writes the bytes there as setup.exe.
    static std::expected<PrivateCopy, Failure> create(std::span<const std::uint8_t> bytes);

    PrivateCopy(PrivateCopy&& other) noexcept;
    PrivateCopy& operator=(PrivateCopy&&) = delete;
    // Removes the file and its folder.
    ~PrivateCopy();

    const std::wstring& path() const { return file_; }

private:
    PrivateCopy(std::wstring folder, std::wstring file) : folder_(std::move(folder)), file_(std::move(file)) {}
    std::wstring folder_, file_;
};

}  // namespace setup
