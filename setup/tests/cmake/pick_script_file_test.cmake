# cmake -DMODULE=<pick_script_file.cmake> -DWORK=<scratch dir> -P pick_script_file_test.cmake
# Runs bw_pick_script_file in a child cmake for each layout of the scripts folder and checks what
# it picks, or that it stops the configure step.
file(REMOVE_RECURSE "${WORK}")

# Runs the function on a scripts folder holding `files`; sets `result`, `picked` and `log`.
function(pick files)
  set(dir "${WORK}/scripts")
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  foreach(name IN LISTS files)
    file(WRITE "${dir}/${name}" "")
  endforeach()
  file(WRITE "${WORK}/driver.cmake"
    "include(\"${MODULE}\")\n"
    "bw_pick_script_file(picked \"${dir}\" \"*.ps1\" UNSET_CACHE_VAR \"stand-in.ps1\")\n"
    "message(STATUS \"picked=\${picked}\")\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -P "${WORK}/driver.cmake"
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "picked=[^\n]*" found "${out}")
  set(result "${code}" PARENT_SCOPE)
  set(picked "${found}" PARENT_SCOPE)
  set(log "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures "")
macro(fail what)
  string(APPEND failures "${what}\n${log}\n")
endmacro()

pick("setup-template.ps1;payloads.json")
if(NOT result EQUAL 0 OR NOT picked STREQUAL "picked=${WORK}/scripts/setup-template.ps1")
  fail("one template: it is embedded")
endif()

pick("payloads.json")
if(NOT result EQUAL 0 OR NOT picked STREQUAL "picked=stand-in.ps1")
  fail("no template: the stand-in")
endif()

pick("setup-template.ps1;setup-template-old.ps1")
string(FIND "${log}" "setup-template-old.ps1" named)
if(result EQUAL 0 OR NOT picked STREQUAL "" OR named EQUAL -1)
  fail("two templates: the configure step stops and names both")
endif()

file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
