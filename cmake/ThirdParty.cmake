# Header-only libraries from Debian (nlohmann-json3-dev, libcli11-dev). The cross build must not
# see /usr/include as a whole, so both builds reach them through a folder that holds only them.
set(BW_THIRD_PARTY_INCLUDE "${CMAKE_BINARY_DIR}/third-party-include")
file(MAKE_DIRECTORY "${BW_THIRD_PARTY_INCLUDE}")
foreach(dir nlohmann CLI)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${BW_THIRD_PARTY_INCLUDE}/${dir}" SYMBOLIC)
endforeach()

add_library(bw_json INTERFACE)
target_include_directories(bw_json SYSTEM INTERFACE "${BW_THIRD_PARTY_INCLUDE}")
add_library(bw::json ALIAS bw_json)

add_library(bw_cli11 INTERFACE)
target_include_directories(bw_cli11 SYSTEM INTERFACE "${BW_THIRD_PARTY_INCLUDE}")
add_library(bw::cli11 ALIAS bw_cli11)
