#pragma once
// Where install finds the enrollment token: the file named on the command line, else the
// environment variable, else a prompt on the console. Never the command line itself.

#include <expected>
#include <optional>
#include <string>

#include "failure.hpp"

namespace setup::runner {

std::expected<std::string, Failure> read_enrollment_token(const std::optional<std::string>& token_file);

}  // namespace setup::runner
