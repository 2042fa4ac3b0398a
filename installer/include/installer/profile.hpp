#pragma once
// The installer profile: what one prepared installer carries (agent kind, enrollment mode,
// listener URL, enrollment token), its compact JSON form and its validation rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "installer/error.hpp"

namespace installer {

enum class AgentKind { Telegraf, Vector, ElasticAgent, BrindlewaveAgent, Alloy };
enum class ProfileMode { Enroll, Class };

inline constexpr AgentKind all_agent_kinds[] = {AgentKind::Telegraf, AgentKind::Vector, AgentKind::ElasticAgent,
                                                AgentKind::BrindlewaveAgent, AgentKind::Alloy};

// "telegraf", "vector", "elastic-agent", "brindlewave-agent", "alloy"
std::string_view agent_kind_id(AgentKind kind);
// "Telegraf", "Vector", "Elastic Agent", "Brindlewave Agent", "Alloy"
std::string_view agent_kind_label(AgentKind kind);
// Exact, case-sensitive match of an id.
std::optional<AgentKind> agent_kind_from_id(std::string_view id);

std::string_view profile_mode_name(ProfileMode mode);  // "enroll" / "class"

// The prefix of every enrollment token the server issues.
inline constexpr std::string_view enrollment_token_prefix = "bwe_";

inline constexpr std::size_t max_profile_bytes = 12288;

struct Profile {
    std::uint32_t format = 1;
    AgentKind agent = AgentKind::Telegraf;
    ProfileMode mode = ProfileMode::Enroll;
    std::string agent_url;
    std::string enrollment_token;

    friend bool operator==(const Profile&, const Profile&) = default;
};

std::expected<void, InstallerError> validate_profile(const Profile& profile);
std::expected<Profile, InstallerError> decode_profile(std::span<const std::uint8_t> bytes);
std::expected<std::string, InstallerError> encode_profile(const Profile& profile);

}  // namespace installer
