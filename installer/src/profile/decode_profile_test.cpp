#include <gtest/gtest.h>

#include <string>

#include "profile_test_support.hpp"

namespace installer {
namespace {

using testing::bytes_of;
using testing::outcome;

constexpr std::string_view invalid = "invalid installer profile";

// A profile object from its members, with the valid URL and token spelled out once.
std::string object(std::string_view members) { return "{" + std::string(members) + "}"; }
const std::string url_member = "\"agent_url\":\"https://bw.example.com:8443/agent/\"";
const std::string token_member = "\"enrollment_token\":\"bwe_0123456789abcdefABCDEF-_\"";
std::string with_format_and_agent(std::string_view format, std::string_view agent) {
    return object("\"format\":" + std::string(format) + ",\"agent\":" + std::string(agent) + "," + url_member + "," +
                  token_member);
}
const std::string valid_json = with_format_and_agent("1", "\"telegraf\"");

TEST(DecodeProfile, ReadsEveryFieldInAnyOrderWithModeDefaultingToEnroll) {
    const auto profile = decode_profile(bytes_of(
        " \t\r\n{ \"enrollment_token\" : \"bwe_0123456789abcdefABCDEF-_\",\n\"agent_url\":"
        "\"https:\\/\\/bw.example.com:8443\\/agent\\/\", \"agent\": \"elastic-agent\", \"format\": 1 } \n"));
    ASSERT_TRUE(profile) << profile.error().message;
    EXPECT_EQ(*profile, (Profile{1, AgentKind::ElasticAgent, ProfileMode::Enroll, std::string(testing::valid_url),
                                 std::string(testing::valid_token)}));

    const auto class_mode =
        decode_profile(bytes_of(object("\"mode\":\"class\",\"format\":1,\"agent\":\"telegraf\"," + url_member + "," +
                                       token_member)));
    ASSERT_TRUE(class_mode) << class_mode.error().message;
    EXPECT_EQ(class_mode->mode, ProfileMode::Class);
}

TEST(DecodeProfile, RefusesWhatIsNotExactlyOneObjectOfTheFiveKeys) {
    const struct {
        const char* what;
        std::string json;
    } cases[] = {
        {"empty input", ""},
        {"whitespace only", " \n"},
        {"null", "null"},
        {"a string", "\"telegraf\""},
        {"an array of the five values", "[1,\"telegraf\",\"enroll\",\"https://bw.example.com/\",\"bwe_0123456789\"]"},
        {"an empty object", "{}"},
        {"missing format", object("\"agent\":\"telegraf\"," + url_member + "," + token_member)},
        {"missing agent", object("\"format\":1," + url_member + "," + token_member)},
        {"missing agent_url", object("\"format\":1,\"agent\":\"telegraf\"," + token_member)},
        {"missing enrollment_token", object("\"format\":1,\"agent\":\"telegraf\"," + url_member)},
        {"unknown key", object("\"format\":1,\"agent\":\"telegraf\",\"extra\":1," + url_member + "," + token_member)},
        {"key in other case", object("\"Format\":1,\"agent\":\"telegraf\"," + url_member + "," + token_member)},
        {"repeated agent", object("\"format\":1,\"agent\":\"vector\",\"agent\":\"telegraf\"," + url_member + "," +
                                  token_member)},
        {"repeated mode", object("\"mode\":\"enroll\",\"mode\":\"enroll\",\"format\":1,\"agent\":\"telegraf\"," +
                                 url_member + "," + token_member)},
        {"format as string", with_format_and_agent("\"1\"", "\"telegraf\"")},
        {"format as fraction", with_format_and_agent("1.0", "\"telegraf\"")},
        {"format with exponent", with_format_and_agent("1e0", "\"telegraf\"")},
        {"format negative", with_format_and_agent("-1", "\"telegraf\"")},
        {"format negative zero", with_format_and_agent("-0", "\"telegraf\"")},
        {"format above 32 bits", with_format_and_agent("4294967296", "\"telegraf\"")},
        {"format above 64 bits", with_format_and_agent("18446744073709551616", "\"telegraf\"")},
        {"format with leading zero", with_format_and_agent("01", "\"telegraf\"")},
        {"format true", with_format_and_agent("true", "\"telegraf\"")},
        {"format null", with_format_and_agent("null", "\"telegraf\"")},
        {"agent in capitals", with_format_and_agent("1", "\"Telegraf\"")},
        {"agent by number", with_format_and_agent("1", "0")},
        {"agent unknown", with_format_and_agent("1", "\"fluentd\"")},
        {"agent as object", with_format_and_agent("1", "{\"id\":\"telegraf\"}")},
        {"agent as array", with_format_and_agent("1", "[\"telegraf\"]")},
        {"mode in capitals", object("\"mode\":\"Class\",\"format\":1,\"agent\":\"telegraf\"," + url_member + "," +
                                    token_member)},
        {"mode null", object("\"mode\":null,\"format\":1,\"agent\":\"telegraf\"," + url_member + "," + token_member)},
        {"agent_url not a string", object("\"format\":1,\"agent\":\"telegraf\",\"agent_url\":5," + token_member)},
        {"token not a string", object("\"format\":1,\"agent\":\"telegraf\"," + url_member +
                                      ",\"enrollment_token\":[\"bwe_0123456789\"]")},
        {"text after the object", valid_json + "x"},
        {"a second object", valid_json + valid_json},
        {"a trailing comma", valid_json.substr(0, valid_json.size() - 1) + ",}"},
        {"a comment", "/**/" + valid_json},
        {"byte order mark", "\xEF\xBB\xBF" + valid_json},
        {"form feed around", "\f" + valid_json},
        {"no-break space around", valid_json + "\xC2\xA0"},
        {"truncated", valid_json.substr(0, valid_json.size() - 1)},
        {"invalid UTF-8 in a string", object("\"format\":1,\"agent\":\"telegraf\",\"agent_url\":\"https://bw.example."
                                             "com/\xC3\x28\"," + token_member)},
        {"lone surrogate escape", object("\"format\":1,\"agent\":\"telegraf\",\"agent_url\":\"https://bw.example.com/"
                                         "\\ud800\"," + token_member)},
        {"raw control character in a string", object("\"format\":1,\"agent\":\"telegraf\",\"agent_url\":\"https://"
                                                     "bw.example.com/\x01\"," + token_member)},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(decode_profile(bytes_of(c.json))), invalid) << c.what;
}

TEST(DecodeProfile, ChecksTheSizeOnTheBytesBeforeParsing) {
    std::string at_limit = valid_json;
    at_limit.resize(max_profile_bytes, ' ');
    EXPECT_EQ(outcome(decode_profile(bytes_of(at_limit))), "ok");
    EXPECT_EQ(outcome(decode_profile(bytes_of(at_limit + " "))), "installer profile is too large");
    EXPECT_EQ(outcome(decode_profile(bytes_of(std::string(max_profile_bytes + 1, '!')))),
              "installer profile is too large");
}

TEST(DecodeProfile, ValidatesWhatItReadsAndReportsTheFirstBrokenRule) {
    const struct {
        const char* what;
        std::string json;
        std::string_view message;
    } cases[] = {
        {"format 2", with_format_and_agent("2", "\"telegraf\""), "unsupported installer profile format"},
        {"format 0", with_format_and_agent("0", "\"telegraf\""), "unsupported installer profile format"},
        {"format at the 32-bit maximum", with_format_and_agent("4294967295", "\"telegraf\""),
         "unsupported installer profile format"},
        {"class mode for vector",
         object("\"mode\":\"class\",\"format\":1,\"agent\":\"vector\"," + url_member + "," + token_member),
         "class mode is supported only for Telegraf"},
        {"escaped percent in the URL",
         object("\"format\":1,\"agent\":\"alloy\",\"agent_url\":\"https://bw.example.com/a\\u0025b\"," + token_member),
         "agent listener must be an HTTPS URL without credentials, query or fragment (HTTP is allowed on loopback)"},
        {"escaped newline in the token",
         object("\"format\":1,\"agent\":\"vector\"," + url_member + ",\"enrollment_token\":\"bwe_0123456789\\n\""),
         "invalid enrollment token"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(decode_profile(bytes_of(c.json))), c.message) << c.what;
}

}  // namespace
}  // namespace installer
