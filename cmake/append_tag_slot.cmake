# cmake -DEXE=<linked exe> -DSLOT=<slot bytes> -P append_tag_slot.cmake
# Appends the empty unsigned tag slot to a freshly linked exe, once, and checks the result.
cmake_minimum_required(VERSION 3.25)

set(trailer_hex "4272696e646c6577617665556e7369676e6564536574757000")  # "BrindlewaveUnsignedSetup" 0x00
set(magic_hex "4272696e646c6577617665536574757000")                    # "BrindlewaveSetup" 0x00
set(slot_size 16409)

function(tail_matches path out)
  file(SIZE "${path}" size)
  set(${out} FALSE PARENT_SCOPE)
  if(size LESS ${slot_size})
    return()
  endif()
  math(EXPR trailer_at "${size} - 25")
  math(EXPR block_at "${size} - ${slot_size}")
  file(READ "${path}" trailer OFFSET ${trailer_at} LIMIT 25 HEX)
  file(READ "${path}" magic OFFSET ${block_at} LIMIT 17 HEX)
  if(trailer STREQUAL trailer_hex AND magic STREQUAL magic_hex)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

tail_matches("${EXE}" already)
if(already)
  return()  # the link did not run again since the last append
endif()
tail_matches("${SLOT}" slot_ok)
if(NOT slot_ok)
  message(FATAL_ERROR "${SLOT} does not end with an empty tag slot")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${EXE}" "${SLOT}" OUTPUT_FILE "${EXE}.tagged"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "appending the tag slot to ${EXE} failed")
endif()
file(RENAME "${EXE}.tagged" "${EXE}")
tail_matches("${EXE}" appended)
if(NOT appended)
  message(FATAL_ERROR "${EXE} does not end with the tag slot after appending it")
endif()
