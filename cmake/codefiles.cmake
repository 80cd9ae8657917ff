# The code's files as the build takes them. An editor keeps a lock link beside each file it has open with
# unsaved changes (".#name", pointing at "user@host.pid", which is no file), and a pipe may be left in a
# folder: the build goes on past both. A link to a file counts as that file.

set(ORVANE_LAYER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/check-layers.py")

# orvane_sources(<variable> <glob>...): the files that the globs find and that exist. A file added or
# removed configures the build again.
function(orvane_sources variable)
  file(GLOB found CONFIGURE_DEPENDS ${ARGN})
  set(kept)
  foreach(file IN LISTS found)
    if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
      list(APPEND kept "${file}")
    endif()
  endforeach()
  set(${variable} ${kept} PARENT_SCOPE)
endfunction()

# orvane_keep_layers(<target> <folder>...): the target is built only after the layer check passed, and the
# check runs again when any file it reads under the folders changes. It reads every file there, whatever
# its name, and names the ones it reads itself, so the build's list holds exactly those.
function(orvane_keep_layers target)
  set(patterns)
  foreach(folder IN LISTS ARGN)
    list(APPEND patterns "${CMAKE_SOURCE_DIR}/${folder}/*")
  endforeach()
  # Only for its CONFIGURE_DEPENDS: a file added or removed under the folders configures again.
  file(GLOB_RECURSE entries CONFIGURE_DEPENDS ${patterns})
  execute_process(COMMAND /usr/bin/python3 "${ORVANE_LAYER_SCRIPT}" --files "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE read RESULT_VARIABLE listed ERROR_VARIABLE why)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "Could not list the files the layer check reads: ${why}")
  endif()
  string(REGEX REPLACE "\n$" "" read "${read}")
  string(REPLACE "\n" ";" read "${read}")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/layers-kept.stamp")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND /usr/bin/python3 "${ORVANE_LAYER_SCRIPT}" "${CMAKE_SOURCE_DIR}" "${stamp}"
    DEPENDS ${read} "${ORVANE_LAYER_SCRIPT}"
    COMMENT "Checking that every include points down")
  add_custom_target(layers DEPENDS "${stamp}")
  add_dependencies(${target} layers)
endfunction()
