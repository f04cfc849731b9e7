# Compiler warnings as an INTERFACE target: every target of the tree links
# kelvarin_warnings, so a target's flags are visible in its own link line and
# third-party code built inside the tree (GoogleTest for Windows) is left alone.
#
#   kelvarin_warnings           the warnings the whole tree is clean for
#   strict warnings             also -Wshadow, -Wconversion, ... for the code
#                               that is clean for them:
#     set_property(DIRECTORY PROPERTY KELVARIN_STRICT_WARNINGS ON)
#                               in a CMakeLists.txt: its targets and those of
#                               its subdirectories
#     set_property(TARGET t PROPERTY KELVARIN_STRICT_WARNINGS ON)
#                               one target (OFF exempts one in a strict directory)
#     -DKELVARIN_STRICT_WARNINGS=ON
#                               every target, to see what is left to do
#
# Warnings become errors with CMAKE_COMPILE_WARNING_AS_ERROR, which the test
# presets and the Windows cross build set.
option(KELVARIN_STRICT_WARNINGS "Strict warnings for every target, not only the directories that ask for them" OFF)

# Inherited: a target without the property takes its directory's, a directory
# without it its parent's.
define_property(TARGET PROPERTY KELVARIN_STRICT_WARNINGS INHERITED
                BRIEF_DOCS "Compile this target with the strict warnings")
define_property(DIRECTORY PROPERTY KELVARIN_STRICT_WARNINGS INHERITED
                BRIEF_DOCS "Compile this directory's targets with the strict warnings")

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

# On where a directory or target asks for them (host/ and lib/ today).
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

# $<TARGET_PROPERTY:...> in a usage requirement reads the consuming target.
set(kelvarin_strict_wanted
    "$<OR:$<BOOL:${KELVARIN_STRICT_WARNINGS}>,$<BOOL:$<TARGET_PROPERTY:KELVARIN_STRICT_WARNINGS>>>")
target_compile_options(kelvarin_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${kelvarin_clean_warnings}>
  $<$<AND:${kelvarin_strict_wanted},$<COMPILE_LANGUAGE:CXX>>:${kelvarin_strict_warnings}>)
