/*
 * Turns a setup action into the JSON request the script reads, then packs that request and the
 * script text into one compact JSON envelope. Separately, it fills a script template's
 * placeholders in a fixed order, so text spliced in by an early step is scanned by the later ones.
 */
#include "script_request.hpp"

#include "script_constants.hpp"

namespace setup {

namespace {

// Copies the text between matches, then the value for each match. The search resumes after the
// match in the source, so an inserted value is never searched for the same placeholder, and
// adjacent placeholders are both replaced.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(placeholder, from)) != std::string_view::npos; from = at + placeholder.size()) {
        out.append(text, from, at - from);
        out.append(value);
    }
    out.append(text.substr(from));
    return out;
}

}  // namespace

std::string_view setup_action_word(SetupAction action) {
    switch (action) {
        case SetupAction::Install: return "install";
        case SetupAction::Activate: return "activate";
        case SetupAction::Watch: return "watch";
        case SetupAction::Uninstall: return "uninstall";
    }
    // Reached only for a value outside the four enumerators.
    return "install";
}

nlohmann::json build_script_request(SetupAction action, installer::AgentKind kind,
                                    const std::optional<installer::Profile>& profile, std::optional<bool> purge) {
    nlohmann::json request = nlohmann::json::object();
    request["action"] = setup_action_word(action);
    request["agent"] = installer::agent_kind_id(kind);
    // A profile passed with any other action is left out of the request.
    if (action == SetupAction::Install && profile) {
        request["profile"] = {
            {"agent", installer::agent_kind_id(profile->agent)},
            {"agent_url", profile->agent_url},
            {"enrollment_token", profile->enrollment_token},
            {"format", profile->format},
            {"mode", installer::profile_mode_name(profile->mode)},
        };
    }
    // An absent purge is written as false.
    if (action == SetupAction::Uninstall) request["purge"] = purge.value_or(false);
    return request;
}

std::expected<std::string, Failure> build_script_envelope(std::string_view script, const nlohmann::json& request) {
    // nlohmann::json keeps object members in a std::map: written sorted by the keys' bytes.
    nlohmann::json envelope = nlohmann::json::object();
    envelope["script"] = script;
    envelope["request"] = request;
    try {
        // dump throws when a string is not valid UTF-8; the exception becomes a Failure that
        // carries its message.
        return envelope.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Failure(error.what()));
    }
}

std::string render_script_template(std::string_view script_template, std::string_view payload_catalog) {
    // The catalog goes in first, so placeholders inside it are filled by the steps that follow.
    std::string text = replace_all(script_template, "__PAYLOADS__", payload_catalog);
    text = replace_all(text, "__ARCH__", "amd64");
    text = replace_all(text, "__TARGET_ARCH__", "x86_64");
    return replace_all(text, "__VERSION__", BW_VERSION);
}

std::string render_setup_script() { return render_script_template(setup_script_template(), payload_catalog()); }

}  // namespace setup
