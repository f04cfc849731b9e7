# Hardening for the ELF binaries, as Debian's dpkg-buildflags gives packages:
# position-independent executables, stack protection, fortified libc calls
# and a read-only GOT bound at load (full RELRO with BIND_NOW).
#
# _FORTIFY_SOURCE needs the optimizer, so Debug builds go without it, and
# so do sanitizer builds, whose interceptors take the place of the checks.
if(WIN32)
  return()
endif()

include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
if(NOT KELVARIN_SANITIZE)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
