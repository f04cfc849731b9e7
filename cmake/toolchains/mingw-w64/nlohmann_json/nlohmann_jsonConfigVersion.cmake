# The version check of the build machine's nlohmann-json3-dev, which is
# architecture-free.
set(_kelvarin_json_version_file /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)
if(EXISTS ${_kelvarin_json_version_file})
  include(${_kelvarin_json_version_file})
else()
  set(PACKAGE_VERSION "0")
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
