#pragma once
// Shared pieces of the profile tests: a valid record and byte helpers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "installer/profile.hpp"

namespace installer::testing {

inline constexpr std::string_view valid_url = "https://bw.example.com:8443/agent/";
inline constexpr std::string_view valid_token = "bwe_0123456789abcdefABCDEF-_";

inline Profile valid_profile() {
    return Profile{1, AgentKind::Telegraf, ProfileMode::Enroll, std::string(valid_url), std::string(valid_token)};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The display text of a decode result: the error's message, or "ok".
inline std::string outcome(const std::expected<Profile, InstallerError>& result) {
    return result ? "ok" : std::string(result.error().message);
}

}  // namespace installer::testing
