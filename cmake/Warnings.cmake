# Compiler warnings as an INTERFACE target: every target of the tree links
# kelvarin_warnings, so a target's flags are visible in its own link line and
# third-party code built inside the tree (GoogleTest for Windows) is left alone.
#
#   kelvarin_warnings           the warnings the tree is clean for
#   KELVARIN_STRICT_WARNINGS    adds the ones it is not clean for yet
#
# Warnings become errors with CMAKE_COMPILE_WARNING_AS_ERROR, which the test
# presets and the Windows cross build set.
option(KELVARIN_STRICT_WARNINGS "Also warn on shadowing, implicit conversions, non-virtual destructors" OFF)

add_library(kelvarin_warnings INTERFACE)

set(kelvarin_clean_warnings
  -Wall
  -Wextra
  -Wpedantic
  -Wold-style-cast
  -Woverloaded-virtual
  -Wcast-align
  -Wformat=2
  -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND kelvarin_clean_warnings -Wduplicated-cond -Wduplicated-branches)
endif()

# Found in the tree today; each is worth fixing, one module at a time, and then
# moving up. -Wnull-dereference stays here for its false positives at -O2.
set(kelvarin_strict_warnings
  -Wnon-virtual-dtor
  -Wshadow
  -Wconversion
  -Wsign-conversion
  -Wnull-dereference
  -Wdouble-promotion)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND kelvarin_strict_warnings -Wlogical-op -Wuseless-cast)
endif()

target_compile_options(kelvarin_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${kelvarin_clean_warnings}>
  $<$<AND:$<BOOL:${KELVARIN_STRICT_WARNINGS}>,$<COMPILE_LANGUAGE:CXX>>:${kelvarin_strict_warnings}>)
