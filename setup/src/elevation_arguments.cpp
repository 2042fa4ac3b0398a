#include "elevation_arguments.hpp"

namespace setup {

namespace {
bool allowed(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
}  // namespace

std::expected<std::string, Failure> elevation_parameters(const std::vector<std::string>& arguments) {
    std::string joined;
    for (const std::string& argument : arguments) {
        for (char c : argument)
            if (!allowed(c)) return std::unexpected(Failure("unsupported elevation argument"));
        if (&argument != &arguments.front()) joined += ' ';
        joined += argument;
    }
    return joined;
}

}  // namespace setup
