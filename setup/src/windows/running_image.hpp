#pragma once
// The file this process was started from, held open so that nobody can rename, replace or change
// it while setup runs. An installer sits where its downloader put it, often a folder that a
// standard user can write: what setup reads from it, and what it hands on to the elevated script,
// must be the file that Windows started, not whatever that path names later.

#include <windows.h>

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "handle.hpp"

namespace setup {

inline constexpr char replaced_installer_message[] =
    "the installer file changed after setup started; start the installer again";

class RunningImage {
public:
    // Opens the running executable's file by its path, denying others write and delete access
    // (a rename needs delete access), and checks that the opened file is the one this process
    // runs; fails with replaced_installer_message when the path names another file by then.
    static std::expected<RunningImage, Failure> open();


    // The whole file, read through the held handle.
    std::expected<std::vector<std::uint8_t>, Failure> read() const;

private:
    explicit RunningImage(UniqueHandle file) : file_(std::move(file)) {}
    UniqueHandle file_;
};

}  // namespace setup
