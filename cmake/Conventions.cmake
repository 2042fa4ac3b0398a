# File-name conventions shared by every folder: in a source folder, `*_test.cpp` files are GoogleTest
# cases, `*_bench.cpp` files Google Benchmark programs, `*_fuzz.cpp` files libFuzzer targets; every
# other .cpp file is library code.

# bw_collect_sources(<out-var> <dir>...): the library sources below the folders.
function(bw_collect_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(FILTER found EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# bw_collect_kind(<out-var> <kind> <dir>...): the `*_<kind>.cpp` files below the folders.
function(bw_collect_kind out kind)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*_${kind}.cpp")
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
