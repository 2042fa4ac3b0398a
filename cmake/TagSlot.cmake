# bw_append_tag_slot(<target>): after every link, the Windows exe gets the empty unsigned tag slot
# appended (magic, 0x00, length 0, zero fill, trailer), so the shipped file is an installer
# template. Needs only the cross toolchain's assembler and objcopy, never a native build.
set(BW_TAG_SLOT_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(bw_append_tag_slot target)
  set(slot "${CMAKE_BINARY_DIR}/tag-slot/empty-tag-slot.bin")
  if(NOT TARGET bw_empty_tag_slot)
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "bw_append_tag_slot needs objcopy from the toolchain")
    endif()
    add_custom_command(OUTPUT "${slot}"
      COMMAND "${CMAKE_C_COMPILER}" -c "${BW_TAG_SLOT_DIR}/tag_slot.S" -o "${slot}.o"
      COMMAND "${CMAKE_OBJCOPY}" -O binary -j .bwslot "${slot}.o" "${slot}"
      DEPENDS "${BW_TAG_SLOT_DIR}/tag_slot.S"
      COMMENT "Assembling the empty unsigned tag slot"
      VERBATIM)
    add_custom_target(bw_empty_tag_slot DEPENDS "${slot}")
  endif()
  add_dependencies(${target} bw_empty_tag_slot)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DEXE=$<TARGET_FILE:${target}>" "-DSLOT=${slot}"
            -P "${BW_TAG_SLOT_DIR}/append_tag_slot.cmake"
    COMMENT "Appending the empty unsigned tag slot to ${target}"
    VERBATIM)
endfunction()
