# cmake -DOUTPUT=<file.cpp> -DTEMPLATE=<file> -DCATALOG=<file> -P embed_text.cmake
# Writes the setup script template and the payload catalog as byte arrays, byte for byte.
function(bytes_of file out)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "(..)" "'\\\\x\\1'," hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()
bytes_of("${TEMPLATE}" template_bytes)
bytes_of("${CATALOG}" catalog_bytes)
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
