/*
 * Checks the exact bytes of requests and envelopes, how the envelope escapes a script, and how
 * templates render, including the template and catalog the build embeds. Each request case is
 * compared as the whole serialized envelope, which pins down key order, compact layout and which
 * fields are present.
 */
#include "script_request.hpp"

#include <gtest/gtest.h>

// Cases name only the fields that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "script_constants.hpp"

namespace setup {
namespace {

using installer::AgentKind;
using installer::Profile;
using installer::ProfileMode;

// Records a failure when serialization fails and returns an empty string, so the comparison that
// follows also fails instead of the test aborting.
std::string envelope_of(std::string_view script, const nlohmann::json& request) {
    auto envelope = build_script_envelope(script, request);
    EXPECT_TRUE(envelope.has_value());
    return envelope.value_or("");
}

// One request and the bytes it must serialize to inside the envelope; the name labels the trace.
struct RequestCase {
    const char* name;
    nlohmann::json request;
    std::string bytes;
};

TEST(ScriptRequest, IsWrittenCompactWithSortedMembers) {
    Profile profile{.format = 1,
                    .agent = AgentKind::Telegraf,
                    .mode = ProfileMode::Enroll,
                    .agent_url = "https://bw.example:8443/a/b/",
                    .enrollment_token = "bwe_0123456789abcdef"};
    Profile class_profile = profile;
    class_profile.mode = ProfileMode::Class;
    // Activate and Watch carry neither profile nor purge; an Uninstall given no purge still writes
    // false, and only Install carries the profile.
    const RequestCase cases[] = {
        {"uninstall without purge", build_script_request(SetupAction::Uninstall, AgentKind::Vector, std::nullopt, false),
         R"({"action":"uninstall","agent":"vector","purge":false})"},
        {"uninstall with purge", build_script_request(SetupAction::Uninstall, AgentKind::Vector, std::nullopt, true),
         R"({"action":"uninstall","agent":"vector","purge":true})"},
        {"uninstall, purge not given", build_script_request(SetupAction::Uninstall, AgentKind::Alloy, std::nullopt, std::nullopt),
         R"({"action":"uninstall","agent":"alloy","purge":false})"},
        {"activate", build_script_request(SetupAction::Activate, AgentKind::Telegraf, std::nullopt, std::nullopt),
         R"({"action":"activate","agent":"telegraf"})"},
        {"watch", build_script_request(SetupAction::Watch, AgentKind::Vector, std::nullopt, std::nullopt),
         R"({"action":"watch","agent":"vector"})"},
        {"install, default mode", build_script_request(SetupAction::Install, AgentKind::Telegraf, profile, std::nullopt),
         R"({"action":"install","agent":"telegraf","profile":{"agent":"telegraf","agent_url":"https://bw.example:8443/a/b/",)"
         R"("enrollment_token":"bwe_0123456789abcdef","format":1,"mode":"enroll"}})"},
        {"install, class mode", build_script_request(SetupAction::Install, AgentKind::Telegraf, class_profile, std::nullopt),
         R"({"action":"install","agent":"telegraf","profile":{"agent":"telegraf","agent_url":"https://bw.example:8443/a/b/",)"
         R"("enrollment_token":"bwe_0123456789abcdef","format":1,"mode":"class"}})"},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The request comes before the script because "request" sorts before "script".
        EXPECT_EQ(envelope_of("s", c.request), R"({"request":)" + c.bytes + R"(,"script":"s"})");
    }
}

TEST(ScriptEnvelope, EscapesExactlyQuotesBackslashesAndControlCharacters) {
    std::string script;
    for (int c = 0; c < 0x20; ++c) script += static_cast<char>(c);
    // The quote and backslash are escaped, while the slash, DEL, the multi-byte UTF-8 sequences,
    // the apostrophe, the dollar sign and the backtick pass through unchanged.
    script += "\"\\/\x7F\xC2\xA7\xE2\x82\xAC'$`";
    std::string expected_script =
        R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
        R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
        "\\\"\\\\/\x7F\xC2\xA7\xE2\x82\xAC'$`";
    nlohmann::json request = build_script_request(SetupAction::Watch, AgentKind::Vector, std::nullopt, std::nullopt);
    EXPECT_EQ(envelope_of(script, request),
              R"({"request":{"action":"watch","agent":"vector"},"script":")" + expected_script + "\"}");
}

TEST(ScriptEnvelope, BeginsWithTheRequestAndEndsWithTheScriptsBrace) {
    std::string envelope = envelope_of(render_setup_script(),
                                       build_script_request(SetupAction::Install, AgentKind::Vector,
                                                            Profile{.agent = AgentKind::Vector,
                                                                    .agent_url = "https://h/",
                                                                    .enrollment_token = "bwe_aaaaaaaaaaaa"},
                                                            std::nullopt));
    EXPECT_TRUE(envelope.starts_with(R"({"request":{"action":)"));
    EXPECT_TRUE(envelope.ends_with("\"}"));
    // The script's line feeds are escaped, so the whole envelope is a single line.
    EXPECT_EQ(envelope.find('\n'), std::string::npos);
    // The rendered script reads back unchanged.
    EXPECT_EQ(nlohmann::json::parse(envelope)["script"].get<std::string>(), render_setup_script());
}

TEST(ScriptEnvelope, RefusesTextThatIsNotUtf8) {
    // A lone 0xFF byte is not UTF-8, so dump throws and the envelope comes back as a Failure with
    // text to report.
    auto envelope = build_script_envelope("\xFF", nlohmann::json::object());
    ASSERT_FALSE(envelope.has_value());
    EXPECT_FALSE(envelope.error().report_text().empty());
}

TEST(ScriptTemplate, RendersEveryPlaceholderInOrder) {
    // __ARCH__ appears three times, twice back to back. The catalog holds __VERSION__, which is
    // filled only because the payloads go in first, and the non-ASCII bytes pass through
    // untouched.
    const std::string_view script_template =
        "$a = '__ARCH__'\n$t = '__TARGET_ARCH__'\n$p = '__PAYLOADS__' | ConvertFrom-Json\n"
        "$v = '__VERSION__' # \xC2\xA7 __ARCH__\n__ARCH____ARCH__";
    EXPECT_EQ(render_script_template(script_template, "{\"x\":\"__VERSION__\"}\n"),
              "$a = 'amd64'\n$t = 'x86_64'\n$p = '{\"x\":\"1.0.0-rc.10\"}\n' | ConvertFrom-Json\n"
              "$v = '1.0.0-rc.10' # \xC2\xA7 amd64\namd64amd64");
}

TEST(ScriptTemplate, TheBuildsTemplateAndCatalogRenderWithoutPlaceholders) {
    const std::string script = render_setup_script();
    for (const char* placeholder : {"__PAYLOADS__", "__ARCH__", "__TARGET_ARCH__", "__VERSION__"}) {
        // The build's template must hold each placeholder, or the check below would pass
        // trivially.
        EXPECT_NE(setup_script_template().find(placeholder), std::string_view::npos) << placeholder;
        EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
    }
    // The catalog appears verbatim between apostrophes, which also shows it holds no placeholder
    // of its own.
    EXPECT_NE(script.find("'" + std::string(payload_catalog()) + "'"), std::string::npos);
    // An apostrophe in the catalog would end the single-quoted literal it is placed in.
    EXPECT_EQ(payload_catalog().find('\''), std::string_view::npos);
    EXPECT_EQ(setup_script_template().find('\r'), std::string_view::npos);
}

}  // namespace
}  // namespace setup
