# bw_pick_script_file(<out> <scripts dir> <pattern> <cache var> <stand-in>): the setup script
# template or the payload catalog the build embeds. The path in the cache variable when set; else
# the one file in the scripts folder matching the pattern; else, when there is none, the stand-in
# that refuses every action. Two or more candidates stop the configure step: embedding the
# stand-in would ship an installer that silently refuses to run.
function(bw_pick_script_file out scripts_dir pattern cache_var fallback)
  if(${cache_var})
    set(${out} "${${cache_var}}" PARENT_SCOPE)
    return()
  endif()
  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB found "${scripts_dir}/${pattern}")
  else()
    file(GLOB found CONFIGURE_DEPENDS "${scripts_dir}/${pattern}")
  endif()
  list(LENGTH found count)
  if(count GREATER 1)
    list(JOIN found "\n  " names)
    message(FATAL_ERROR "${scripts_dir} holds ${count} files matching ${pattern}:\n  ${names}\n"
                        "Keep one, or set ${cache_var} to the one to embed.")
  endif()
  if(count EQUAL 1)
    set(${out} "${found}" PARENT_SCOPE)
  else()
    message(STATUS "setup: no ${pattern} in ${scripts_dir}; using the stand-in ${fallback}")
    set(${out} "${fallback}" PARENT_SCOPE)
  endif()
endfunction()
