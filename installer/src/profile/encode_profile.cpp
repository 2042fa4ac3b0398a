// The profile's JSON as installers carry it: keys in a fixed order, no whitespace.
#include <nlohmann/json.hpp>

#include "installer/profile.hpp"

namespace installer {

namespace {
// Standard escaping; UTF-8 written as it is. Throws on bytes that are not UTF-8.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }
}  // namespace

std::expected<std::string, InstallerError> encode_profile(const Profile& profile) {
    if (auto valid = validate_profile(profile); !valid) return std::unexpected(valid.error());
    try {
        return "{\"format\":" + std::to_string(profile.format) +
               ",\"agent\":" + json_string(agent_kind_id(profile.agent)) +
               ",\"mode\":" + json_string(profile_mode_name(profile.mode)) +
               ",\"agent_url\":" + json_string(profile.agent_url) +
               ",\"enrollment_token\":" + json_string(profile.enrollment_token) + "}";
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(profile_error("cannot encode installer profile"));
    }
}

}  // namespace installer
