#pragma once
// Where the profile sits in an installer file: the unsigned tag slot at the end of the file, or a
// certificate extension inside the Authenticode signature.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "installer/error.hpp"
#include "installer/profile.hpp"

namespace installer {

// Finds the tag block (signed or unsigned form) and decodes its profile.
std::expected<Profile, InstallerError> read_installer_profile(std::span<const std::uint8_t> image);

// A copy of the image whose tag block no longer carries a profile (the removal program's bytes).
std::expected<std::vector<std::uint8_t>, InstallerError> strip_installer_profile(std::span<const std::uint8_t> image);

}  // namespace installer
