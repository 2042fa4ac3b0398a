# Checks that only a release build makes. With BW_RELEASE=ON the Windows build refuses a payload
# catalog that still lacks a vendor digest (see cmake/CheckPayloadCatalog.cmake).
option(BW_RELEASE "Build a release: refuse a payload catalog without vendor digests" OFF)
set(BW_CATALOG_CHECK "${CMAKE_CURRENT_LIST_DIR}/CheckPayloadCatalog.cmake")

# bw_add_release_checks(<target> <catalog>): with BW_RELEASE, <target> depends on the catalog check.
function(bw_add_release_checks target catalog)
  if(NOT BW_RELEASE)
    return()
  endif()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/payload_catalog_checked.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DCATALOG=${catalog}" -P "${BW_CATALOG_CHECK}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS "${catalog}" "${BW_CATALOG_CHECK}"
    COMMENT "Checking the payload catalog for vendor digests")
  add_custom_target(${target}_payload_catalog_check DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_payload_catalog_check)
endfunction()
