#include <gtest/gtest.h>

#include <string>

#include "profile_test_support.hpp"

namespace installer {
namespace {

using testing::bytes_of;

TEST(EncodeProfile, WritesCompactJsonInFieldOrder) {
    const auto encoded = encode_profile(testing::valid_profile());
    ASSERT_TRUE(encoded) << encoded.error().message;
    EXPECT_EQ(*encoded,
              R"({"format":1,"agent":"telegraf","mode":"enroll","agent_url":"https://bw.example.com:8443/agent/",)"
              R"("enrollment_token":"bwe_0123456789abcdefABCDEF-_"})");

    const Profile utf8{1, AgentKind::Telegraf, ProfileMode::Class, "https://bw.example.com/ü/€", "bwe_abcdefgh"};
    EXPECT_EQ(encode_profile(utf8).value_or(""),
              R"({"format":1,"agent":"telegraf","mode":"class","agent_url":"https://bw.example.com/ü/€",)"
              R"("enrollment_token":"bwe_abcdefgh"})");
}

TEST(EncodeProfile, RefusesAnInvalidRecordWithTheValidationMessage) {
    Profile profile = testing::valid_profile();
    profile.agent = AgentKind::Alloy;
    profile.mode = ProfileMode::Class;
    const auto encoded = encode_profile(profile);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), profile_error("class mode is supported only for Telegraf"));
}

TEST(EncodeProfile, DecodingTheOutputGivesTheSameRecord) {
    std::vector<Profile> records;
    const std::string urls[] = {"https://bw.example.com", "https://bw.example.com:8443/a/b/c/", "http://localhost:3000",
                                "http://[::1]/agent", "HTTPS://[2001:DB8::1]:1/ü"};
    const std::string tokens[] = {"bwe_12345678", "bwe_" + std::string(4092, 'Z'), "bwe_-_-_-_-_-_-_"};
    std::size_t i = 0;
    for (AgentKind kind : all_agent_kinds)
        for (const auto& url : urls)
            records.push_back(Profile{1, kind, ProfileMode::Enroll, url, tokens[i++ % std::size(tokens)]});
    records.push_back(Profile{1, AgentKind::Telegraf, ProfileMode::Class, urls[1], tokens[1]});

    for (const Profile& record : records) {
        const auto encoded = encode_profile(record);
        ASSERT_TRUE(encoded) << record.agent_url;
        const auto decoded = decode_profile(bytes_of(*encoded));
        ASSERT_TRUE(decoded) << *encoded << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, record) << *encoded;
    }
}

}  // namespace
}  // namespace installer
