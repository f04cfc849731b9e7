# nlohmann-json for the cross build: the headers of the build machine's
# nlohmann-json3-dev, staged alone so that the cross compiler never sees the
# rest of the build machine's /usr/include (glibc's headers would shadow the
# MinGW ones).
set(_kelvarin_json_header /usr/include/nlohmann/json.hpp)
if(NOT EXISTS ${_kelvarin_json_header})
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "${_kelvarin_json_header} not found (Debian package nlohmann-json3-dev)")
  return()
endif()
set(_kelvarin_json_stage ${CMAKE_BINARY_DIR}/cross-include)
if(NOT EXISTS ${_kelvarin_json_stage}/nlohmann)
  file(MAKE_DIRECTORY ${_kelvarin_json_stage})
  file(CREATE_LINK /usr/include/nlohmann ${_kelvarin_json_stage}/nlohmann SYMBOLIC)
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_kelvarin_json_stage})
endif()
set(nlohmann_json_FOUND TRUE)
