#pragma once
// Enrolling with the server's agent listener: where the request goes, what it carries, what the
// answer must hold, and the saved enrollment that keeps the agent's identity.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace setup::runner {

struct EnrollEndpoint {
    bool secure = true;  // HTTPS; plain HTTP only on a loopback host
    std::string host;    // for the connection: a name, dotted IPv4 or IPv6 without brackets
    std::uint16_t port = 443;
    std::string path;  // "/.../agent/v1/brindlewave-agent/enroll"
    std::string url;   // the whole URL, for messages
    friend bool operator==(const EnrollEndpoint&, const EnrollEndpoint&) = default;
};

// The agent listener URL as the setup checks it (HTTPS, or HTTP on loopback; no credentials,
// query or fragment), with the enroll path after it without its trailing "/".
std::expected<EnrollEndpoint, Failure> enroll_endpoint(std::string_view server_url);

// Compact JSON: arch, brindlewave_agent_version, hostname, os.
std::string enroll_request_body(std::string_view hostname);

// What a successful enrollment leaves with the agent.
struct Enrollment {
    std::string server_url;  // as given to install
    std::string instance_id;
    std::string token;  // the agent's credential
    friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

// The listener's answer to an enroll request: a 2xx status with a JSON object holding `token`
// and `instance_id`, else a failure that names the status (never the body).
std::expected<Enrollment, Failure> read_enroll_response(std::string_view server_url, unsigned status, std::string_view body);

// Whether the text has the enrollment token's form; only such a token goes into a request header.
bool is_enrollment_token(std::string_view token);

// The saved form (enrollment.json) and back; a file that does not hold a valid enrollment is a failure.
std::string encode_enrollment(const Enrollment& enrollment);
std::expected<Enrollment, Failure> decode_enrollment(std::string_view text);

}  // namespace setup::runner
