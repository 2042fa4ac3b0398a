// Internationalised host names in the profile's listener URL: they go through domain to ASCII,
// so a mapped or non-ASCII host is judged by its ASCII form.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "profile/profile_test_support.hpp"

namespace installer {
namespace {

constexpr std::string_view listener_message =
    "agent listener must be an HTTPS URL without credentials, query or fragment (HTTP is allowed on loopback)";
constexpr std::string_view invalid_url = "invalid agent listener URL";

TEST(ProfileHostNames, ListenerUrlWithNonAsciiHost) {
    const struct {
        std::string url;
        std::string_view expected;
    } cases[] = {
        {"https://b\u00FCcher.example/agent/", "ok"},
        {"https://\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444:8443/", "ok"},
        {"https://B\u00DCCHER.example/", "ok"},  // maps to lower case
        // Full-width letters map to "localhost", so plain HTTP is allowed.
        {"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54/", "ok"},
        {"http://\uFF2C\uFF2F\uFF23\uFF21\uFF2C\uFF28\uFF2F\uFF33\uFF34:8080/listener/", "ok"},
        {"http://b\u00FCcher.example/", listener_message},  // not loopback
        // A host that maps to nothing, a joiner out of context, a disallowed code point, a
        // right-to-left label beside one that starts with a digit: not a URL.
        {"https://\u00AD/", invalid_url},
        {"https://a\u200Db.example/", invalid_url},
        {"https://a\u200Cb.example/", invalid_url},
        {"https://a\u2488.example/", invalid_url},
        {"https://1a.\u05D0\u05D1.example/", invalid_url},
    };
    for (const auto& [url, expected] : cases) {
        Profile profile = testing::valid_profile();
        profile.agent_url = url;
        const auto result = validate_profile(profile);
        EXPECT_EQ(result ? "ok" : std::string(result.error().message), expected) << url;
    }
}

}  // namespace
}  // namespace installer
