#pragma once
// One JSON POST with a bearer credential over WinHTTP.

#include <expected>
#include <string>
#include <string_view>

#include "enrollment.hpp"
#include "failure.hpp"

namespace setup::runner {

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

// Redirects are not followed (the credential goes to the one listener named), the server's
// certificate is checked as WinHTTP does by default, and every step times out after a minute.
std::expected<HttpAnswer, Failure> post_json(const EnrollEndpoint& endpoint, std::string_view bearer, std::string_view body);

}  // namespace setup::runner
