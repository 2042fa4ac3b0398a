#pragma once
// The setup script template and the payload catalog, embedded by the build (script_constants.cpp
// is generated from the files in setup/scripts).

#include <string_view>

namespace setup {

std::string_view setup_script_template();
std::string_view payload_catalog();

}  // namespace setup
