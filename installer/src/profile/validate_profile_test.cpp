#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "profile_test_support.hpp"

namespace installer {
namespace {

constexpr std::string_view listener_message =
    "agent listener must be an HTTPS URL without credentials, query or fragment (HTTP is allowed on loopback)";

std::string validation_outcome(const Profile& profile) {
    const auto result = validate_profile(profile);
    return result ? "ok" : std::string(result.error().message);
}

std::string with_url(std::string_view url) {
    Profile profile = testing::valid_profile();
    profile.agent_url = url;
    return validation_outcome(profile);
}

TEST(ValidateProfile, ListenerUrl) {
    const struct {
        std::string url;
        std::string_view expected;
    } cases[] = {
        {"https://bw.example.com", "ok"},
        {"HTTPS://BW.Example.COM:8443/agent/v1/", "ok"},
        {"https://10.1.2.3:443/a/b/c/", "ok"},
        {"https://[2001:db8::7]/", "ok"},
        {"https://xn--r8jz45g.jp/", "ok"},
        {"http://localhost", "ok"},
        {"http://LocalHost:8080/listener/", "ok"},
        {"http://127.0.0.1:80/", "ok"},
        {"http://127.1/", "ok"},  // normalised to 127.0.0.1
        {"http://[::1]", "ok"},
        {"http://[0:0::1]:9000/x", "ok"},
        {"https://bw.example.com/ü/", "ok"},
        {"https://user:@bw.example.com/", listener_message},
        {"http://bw.example.com/", listener_message},
        {"http://127.0.0.2/", listener_message},
        {"http://localhost.localdomain/", listener_message},
        {"http://[::2]/", listener_message},
        {"ftp://bw.example.com/", listener_message},
        {"wss://bw.example.com/", listener_message},
        {"file:///C:/listener", listener_message},
        {"mailto:bw@example.com", listener_message},
        {"bw.example.com:8443/agent", listener_message},  // a URL of the scheme "bw.example.com"
        {"https://agent@bw.example.com/", listener_message},
        {"https://:secret@bw.example.com/", listener_message},
        {"https://agent:secret@bw.example.com/", listener_message},
        {"https://bw.example.com/?", listener_message},
        {"https://bw.example.com/?a=b", listener_message},
        {"https://bw.example.com/#", listener_message},
        {"https://bw.example.com/#top", listener_message},
        {"https://bw.example.com/a%20b/", listener_message},
        {"https://bw.ex%61mple.com/", listener_message},
        {" https://bw.example.com/", listener_message},
        {"https://bw.example.com/\n", listener_message},
        {"https://bw.exa\tmple.com/", listener_message},
        {"https://bw.example.com/a\"b", listener_message},
        {"https:\\\\bw.example.com\\agent", listener_message},
        {"https://bw.example.com/\x7F", listener_message},
        {"https://bw.example.com/\xC2\x85", listener_message},     // U+0085
        {"https://bw.example.com/\xC2\xA0", listener_message},     // U+00A0
        {"https://bw.example.com/a\xE2\x80\x8A", listener_message},  // U+200A
        {"https://bw.example.com/a\xE2\x80\xA8", listener_message},  // U+2028
        {"https://bw.example.com/\xE3\x80\x80", listener_message},   // U+3000
        {"", "invalid agent listener URL"},
        {"not a url", "invalid agent listener URL"},
        {"/agent/v1/", "invalid agent listener URL"},
        {"https://", "invalid agent listener URL"},
        {"https://bw example.com/", "invalid agent listener URL"},
        {"https://bw.example.com:65536/", "invalid agent listener URL"},
        {"http://[::1/", "invalid agent listener URL"},
        {"https://256.1.1.1/", "invalid agent listener URL"},
        {"https://bw.example.com/\xFF", "invalid agent listener URL"},          // not UTF-8:
        {"https://bw.example.com/\xC0\xAF", "invalid agent listener URL"},      // overlong "/"
        {"https://bw.example.com/\xED\xA0\x80", "invalid agent listener URL"},  // a surrogate
        {"https://bw.example.com/\xE2\x82", "invalid agent listener URL"},      // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(with_url(c.url), c.expected) << c.url;
}

TEST(ValidateProfile, EnrollmentToken) {
    const std::string prefix(enrollment_token_prefix);
    const struct {
        const char* what;
        std::string token;
        bool valid;
    } cases[] = {
        {"12 bytes", prefix + "12345678", true},
        {"4,096 bytes", prefix + std::string(4092, 'a'), true},
        {"every allowed character", prefix + "azAZ09-_", true},
        {"11 bytes", prefix + "1234567", false},
        {"4,097 bytes", prefix + std::string(4093, 'a'), false},
        {"empty", "", false},
        {"another prefix", "bwx_12345678", false},
        {"prefix in capitals", "BWE_12345678", false},
        {"prefix not at the start", "x" + prefix + "12345678", false},
        {"a dot", prefix + "1234.5678", false},
        {"a non-ASCII letter", prefix + "12345678\xC3\xA9", false},
        {"a space", prefix + "1234 5678", false},
        {"a NUL byte", prefix + std::string("1234\0" "5678", 9), false},
    };
    for (const auto& c : cases) {
        Profile profile = testing::valid_profile();
        profile.enrollment_token = c.token;
        EXPECT_EQ(validation_outcome(profile), c.valid ? "ok" : "invalid enrollment token") << c.what;
    }
}

TEST(ValidateProfile, ChecksTheRulesInOrder) {
    const struct {
        const char* what;
        std::function<void(Profile&)> change;
        std::string_view expected;
    } cases[] = {
        {"class mode for Telegraf", [](Profile& p) { p.mode = ProfileMode::Class; }, "ok"},
        {"every rule broken",
         [](Profile& p) {
             p.format = 2;
             p.agent = AgentKind::Vector;
             p.mode = ProfileMode::Class;
             p.agent_url = "nothing";
             p.enrollment_token = "x";
         },
         "unsupported installer profile format"},
        {"class mode and URL and token broken",
         [](Profile& p) {
             p.agent = AgentKind::BrindlewaveAgent;
             p.mode = ProfileMode::Class;
             p.agent_url = "nothing";
             p.enrollment_token = "x";
         },
         "class mode is supported only for Telegraf"},
        {"unparsable URL and token broken",
         [](Profile& p) {
             p.agent_url = "nothing";
             p.enrollment_token = "x";
         },
         "invalid agent listener URL"},
        {"refused listener and token broken",
         [](Profile& p) {
             p.agent_url = "http://bw.example.com/";
             p.enrollment_token = "x";
         },
         listener_message},
    };
    for (const auto& c : cases) {
        Profile profile = testing::valid_profile();
        c.change(profile);
        EXPECT_EQ(validation_outcome(profile), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace installer
