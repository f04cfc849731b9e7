# cmake -DICON=<file.rgba> -DOUT=<file.cpp> -P embed-icon.cmake
# Writes the icon's bytes as a C++ array; an absent icon gives an empty one
# (the host then draws a stand-in).
set(bytes "")
if(EXISTS "${ICON}")
  file(READ "${ICON}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
endif()
if(bytes STREQUAL "")
  set(body "const std::uint8_t* const kIcon = nullptr;\nconstexpr std::size_t kIconSize = 0;")
else()
  set(body "const std::uint8_t kIconBytes[] = {${bytes}};\nconst std::uint8_t* const kIcon = kIconBytes;\nconstexpr std::size_t kIconSize = sizeof kIconBytes;")
endif()
file(WRITE "${OUT}.tmp" "// Generated from host/icons. Do not edit.
#include \"app/icon_data.hpp\"
namespace kelvarin::app {
namespace {
${body}
}
std::span<const std::uint8_t> embedded_icon_rgba() { return {kIcon, kIconSize}; }
}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
