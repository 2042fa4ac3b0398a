#include "enrollment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace setup::runner {
namespace {

TEST(EnrollEndpoint, AppendsTheEnrollPathToTheListener) {
    const struct {
        std::string url;
        EnrollEndpoint expected;
    } cases[] = {
        {"https://bw.example", {true, "bw.example", 443, "/agent/v1/brindlewave-agent/enroll",
                                "https://bw.example/agent/v1/brindlewave-agent/enroll"}},
        {"https://bw.example:8443/base//", {true, "bw.example", 8443, "/base/agent/v1/brindlewave-agent/enroll",
                                            "https://bw.example:8443/base/agent/v1/brindlewave-agent/enroll"}},
        {"http://127.0.0.1:5000/", {false, "127.0.0.1", 5000, "/agent/v1/brindlewave-agent/enroll",
                                    "http://127.0.0.1:5000/agent/v1/brindlewave-agent/enroll"}},
        {"http://[::1]:81", {false, "::1", 81, "/agent/v1/brindlewave-agent/enroll",
                             "http://[::1]:81/agent/v1/brindlewave-agent/enroll"}},
        {"https://BW.Example:443", {true, "bw.example", 443, "/agent/v1/brindlewave-agent/enroll",
                                    "https://BW.Example:443/agent/v1/brindlewave-agent/enroll"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto endpoint = enroll_endpoint(c.url);
        ASSERT_TRUE(endpoint.has_value()) << endpoint.error().report_text();
        EXPECT_EQ(*endpoint, c.expected);
    }
}

TEST(EnrollEndpoint, RefusesWhatTheSetupRefuses) {
    for (const char* url : {"http://bw.example", "http://10.0.0.1", "https://user:pw@bw.example", "https://bw.example/?a=1",
                            "https://bw.example/#x", "ftp://bw.example", "bw.example", "", "https://bw example"}) {
        SCOPED_TRACE(url);
        auto endpoint = enroll_endpoint(url);
        ASSERT_FALSE(endpoint.has_value());
        EXPECT_THAT(endpoint.error().report_text(), testing::HasSubstr("HTTPS URL"));
    }
}

TEST(EnrollRequest, IsCompactJsonWithTheMachinesFacts) {
    EXPECT_EQ(enroll_request_body("host-1"),
              R"({"arch":"x86_64","brindlewave_agent_version":")" BW_VERSION R"(","hostname":"host-1","os":"windows"})");
    // Text that needs escaping stays one valid JSON document.
    const auto parsed = nlohmann::json::parse(enroll_request_body("a\"b\\c\xC3\xA9"));
    EXPECT_EQ(parsed["hostname"], "a\"b\\c\xC3\xA9");
}

TEST(EnrollResponse, TakesTheCredentialFromASuccessfulAnswer) {
    auto enrollment = read_enroll_response("https://a", 201, R"({"token":"bwr_Ab-9_z","instance_id":"i-1","extra":1})");
    ASSERT_TRUE(enrollment.has_value()) << enrollment.error().report_text();
    EXPECT_EQ(*enrollment, (Enrollment{"https://a", "i-1", "bwr_Ab-9_z"}));
}

TEST(EnrollResponse, RefusesFailuresAndMalformedCredentials) {
    const struct {
        unsigned status;
        std::string body;
        std::string message;
    } cases[] = {
        {401, R"({"token":"bwr_x1","instance_id":"i"})", "the server refused the enrollment token (HTTP 401)"},
        {403, "", "the server refused this agent (HTTP 403)"},
        {500, "oops", "the server answered HTTP 500"},
        {302, "", "the server answered HTTP 302"},
        {200, "not json", "the server's answer holds no valid agent token and instance id"},
        {200, R"(["bwr_x1","i"])", "the server's answer holds no valid agent token and instance id"},
        {200, R"({"instance_id":"i"})", "the server's answer holds no valid agent token and instance id"},
        {200, R"({"token":"bwr_x1"})", "the server's answer holds no valid agent token and instance id"},
        {200, R"({"token":"bwr_","instance_id":"i"})", "the server's answer holds no valid agent token and instance id"},
        {200, R"({"token":"bwr_x\r\nX: y","instance_id":"i"})", "the server's answer holds no valid agent token and instance id"},
        {200, R"({"token":"bwr_x1","instance_id":""})", "the server's answer holds no valid agent token and instance id"},
        {200, R"({"token":"bwr_x1","instance_id":"a\nb"})", "the server's answer holds no valid agent token and instance id"},
        {200, R"({"token":7,"instance_id":"i"})", "the server's answer holds no valid agent token and instance id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        auto enrollment = read_enroll_response("https://a", c.status, c.body);
        ASSERT_FALSE(enrollment.has_value());
        EXPECT_EQ(enrollment.error().report_text(), c.message);
    }
}

TEST(SavedEnrollment, RoundTripsAndRefusesADamagedFile) {
    const Enrollment enrollment{"http://127.0.0.1:9/", "i-7", "bwr_token-1"};
    EXPECT_EQ(encode_enrollment(enrollment), R"({"instance_id":"i-7","server_url":"http://127.0.0.1:9/","token":"bwr_token-1"})");
    EXPECT_EQ(decode_enrollment(encode_enrollment(enrollment)), enrollment);
    for (const char* damaged : {"", "{", R"({"instance_id":"i","token":"bwr_x1"})", R"({"instance_id":"i","server_url":1,"token":"bwr_x1"})",
                                R"({"instance_id":"i","server_url":"u","token":"x"})"}) {
        SCOPED_TRACE(damaged);
        auto decoded = decode_enrollment(damaged);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_THAT(decoded.error().report_text(), testing::HasSubstr("uninstall --purge"));
    }
}

TEST(EnrollmentToken, OnlyTheServersFormGoesIntoAHeader) {
    EXPECT_TRUE(is_enrollment_token("bwe_0123456789abcdef"));
    for (const char* token : {"", "bwe_short", "xyz_0123456789abcdef", "bwe_0123456789\r\nX-A: b", "bwe_0123456789 abc"})
        EXPECT_FALSE(is_enrollment_token(token)) << token;
}

}  // namespace
}  // namespace setup::runner
