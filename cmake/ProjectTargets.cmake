# Every compiled target of this tree must link kelvarin_warnings and
# kelvarin_sanitizers (the host's: kelvarin_sanitizers_beside_webkit); a target that forgets them would silently build without
# the warnings or with mismatched sanitizer runtimes. Call once, after every
# add_subdirectory.
function(kelvarin_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kelvarin_collect_targets(${subdir} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kelvarin_check_project_targets)
  kelvarin_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(missing)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source_dir}" NORMALIZE inside)
    if(NOT inside)
      continue() # third-party code built in the tree keeps its own flags
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links OR NOT "kelvarin_warnings" IN_LIST links
       OR NOT ("kelvarin_sanitizers" IN_LIST links OR "kelvarin_sanitizers_beside_webkit" IN_LIST links))
      list(APPEND missing ${target})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "Targets not linking kelvarin_warnings and kelvarin_sanitizers: ${missing}")
  endif()
endfunction()
