#pragma once
// What the setup script receives: the rendered script text and the request for one setup action,
// packed into one JSON envelope for Windows PowerShell's standard input.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "failure.hpp"
#include "installer/profile.hpp"

namespace setup {

enum class SetupAction { Install, Activate, Watch, Uninstall };
std::string_view setup_action_word(SetupAction action);  // "install", "activate", "watch", "uninstall"

// The profile is given for Install only, purge for Uninstall only.
nlohmann::json build_script_request(SetupAction action, installer::AgentKind kind,
                                    const std::optional<installer::Profile>& profile, std::optional<bool> purge);

// Compact JSON, members sorted by key, UTF-8 unescaped, no trailing line feed.
std::expected<std::string, Failure> build_script_envelope(std::string_view script, const nlohmann::json& request);

// Fills the four placeholders of a template, in this order: __PAYLOADS__, __ARCH__,
// __TARGET_ARCH__, __VERSION__.
std::string render_script_template(std::string_view script_template, std::string_view payload_catalog);

// The template and catalog this build carries, rendered.
std::string render_setup_script();

}  // namespace setup
