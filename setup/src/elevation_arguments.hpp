#pragma once
// The parameter text of the elevated relaunch: the process's arguments joined by single blanks,
// unquoted. Only ASCII letters, digits and "-" are allowed, so no quoting is ever needed.

#include <expected>
#include <string>
#include <vector>

#include "failure.hpp"

namespace setup {

std::expected<std::string, Failure> elevation_parameters(const std::vector<std::string>& arguments);

}  // namespace setup
