#include <array>

#include "installer/profile.hpp"

namespace installer {

namespace {
struct KindNames {
    std::string_view id;
    std::string_view label;
};
constexpr std::array<KindNames, 5> kind_names{{
    {"telegraf", "Telegraf"},
    {"vector", "Vector"},
    {"elastic-agent", "Elastic Agent"},
    {"brindlewave-agent", "Brindlewave Agent"},
    {"alloy", "Alloy"},
}};
}  // namespace

std::string_view agent_kind_id(AgentKind kind) { return kind_names[static_cast<std::size_t>(kind)].id; }
std::string_view agent_kind_label(AgentKind kind) { return kind_names[static_cast<std::size_t>(kind)].label; }

std::optional<AgentKind> agent_kind_from_id(std::string_view id) {
    for (AgentKind kind : all_agent_kinds)
        if (agent_kind_id(kind) == id) return kind;
    return std::nullopt;
}

std::string_view profile_mode_name(ProfileMode mode) { return mode == ProfileMode::Class ? "class" : "enroll"; }

std::string InstallerError::display() const {
    if (kind == Kind::Template) return "installer template: " + std::string(message);
    return std::string(message);
}

}  // namespace installer
