# Sanitizers as an INTERFACE target every target links (compile and link
# flags travel together, also through static libraries).
#
#   KELVARIN_SANITIZE   AddressSanitizer + UndefinedBehaviorSanitizer
#   KELVARIN_TSAN       ThreadSanitizer (the relay: one event loop per thread)
#
# The two cannot share a process, so at most one is on.
option(KELVARIN_SANITIZE "Build with AddressSanitizer and UBSan" OFF)
option(KELVARIN_TSAN "Build with ThreadSanitizer" OFF)
if(KELVARIN_SANITIZE AND KELVARIN_TSAN)
  message(FATAL_ERROR "KELVARIN_SANITIZE and KELVARIN_TSAN exclude each other")
endif()

add_library(kelvarin_sanitizers INTERFACE)
if(KELVARIN_SANITIZE)
  set(kelvarin_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # GCC's manual warns that sanitizers raise false -Wmaybe-uninitialized
  # reports (here: inside Beast's parser, inlined at -O2), and the presets
  # treat warnings as errors; the other builds keep the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(kelvarin_sanitizers INTERFACE -Wno-maybe-uninitialized)
  endif()
elseif(KELVARIN_TSAN)
  set(kelvarin_sanitizer_flags -fsanitize=thread)
  # Asio's handler blocks add a std::atomic_thread_fence, which TSan does not
  # model and GCC warns about; the hand-offs themselves go through the
  # scheduler's mutex, which TSan does see. TSan's instrumentation also
  # changes what GCC inlines, and -Wnull-dereference then reports paths
  # inside nlohmann::json::value() that the type check before them rules
  # out (the same code builds clean without TSan, where the warning stays).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(kelvarin_sanitizers INTERFACE -Wno-tsan -Wno-null-dereference)
  endif()
endif()
if(kelvarin_sanitizer_flags)
  target_compile_options(kelvarin_sanitizers INTERFACE ${kelvarin_sanitizer_flags} -fno-omit-frame-pointer)
  target_link_options(kelvarin_sanitizers INTERFACE ${kelvarin_sanitizer_flags})
endif()

# The desktop host shares its process with WebKit and JavaScriptCore, which
# are built without RTTI and call libstdc++'s shared_ptr internals that the
# host's executable holds too (the dynamic linker binds them to its copy):
# UBSan's vptr check then takes their objects for corrupt ones and stops the
# host when JavaScriptCore frees a VM. The host's targets link this one
# instead: the same sanitizers with that one check off.
add_library(kelvarin_sanitizers_beside_webkit INTERFACE)
if(KELVARIN_SANITIZE)
  target_compile_options(kelvarin_sanitizers_beside_webkit INTERFACE
    ${kelvarin_sanitizer_flags} -fno-sanitize=vptr -fno-omit-frame-pointer)
  target_link_options(kelvarin_sanitizers_beside_webkit INTERFACE ${kelvarin_sanitizer_flags})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(kelvarin_sanitizers_beside_webkit INTERFACE -Wno-maybe-uninitialized)
  endif()
else()
  target_link_libraries(kelvarin_sanitizers_beside_webkit INTERFACE kelvarin_sanitizers)
endif()
