# cmake -DOUTPUT=<file.cpp> -DTEMPLATE=<sections.txt or file.ps1> -DCATALOG=<file> -P embed_text.cmake
# Writes the setup script template (rendered from its section files) and the payload catalog as
# byte arrays, byte for byte.
include("${CMAKE_CURRENT_LIST_DIR}/render_script.cmake")
function(as_char_list hex out)
  string(REGEX REPLACE "(..)" "'\\\\x\\1'," hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
if(TEMPLATE MATCHES "\\.ps1$")
  file(READ "${TEMPLATE}" template_hex HEX)  # a whole template, byte for byte
else()
  bw_render_script(template_text "${TEMPLATE}")
  string(HEX "${template_text}" template_hex)
endif()
as_char_list("${template_hex}" template_bytes)
file(READ "${CATALOG}" catalog_hex HEX)
as_char_list("${catalog_hex}" catalog_bytes)
file(WRITE "${OUTPUT}.tmp" "// Generated from ${TEMPLATE} and ${CATALOG}; do not edit.
#include \"script_constants.hpp\"

namespace setup {
namespace {
constexpr char template_bytes[] = {${template_bytes} 0};
constexpr char catalog_bytes[] = {${catalog_bytes} 0};
}  // namespace
std::string_view setup_script_template() { return {template_bytes, sizeof template_bytes - 1}; }
std::string_view payload_catalog() { return {catalog_bytes, sizeof catalog_bytes - 1}; }
}  // namespace setup
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
