# Keeps the layers of the code: an include only points down. Run by the build before anything is
# compiled (cmake -DSOURCE_DIR=<repo> -DSTAMP=<file> -P check-layers.cmake); the first include that
# points up stops the build with the file, the line and the rule it breaks.
#
# Each folder and the folders it may include besides itself: the ground includes nothing above it,
# the output and the history use each other, the capture editor and the preferences stand on both of
# them but never on each other, and app/ on top wires everything together.
cmake_minimum_required(VERSION 3.25)

set(layer_core "")
set(layer_output "core;history")
set(layer_history "core;output")
set(layer_capture "core;output;history")
set(layer_preferences "core;output;history")
set(layer_app "core;output;history;capture;preferences")
set(layers core output history capture preferences app)

set(broken "")
foreach(folder IN LISTS layers)
  file(GLOB sources "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.h")
  set(allowed ${folder} ${layer_${folder}})
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(here "${source}" DIRECTORY)
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      # A quoted include is looked up beside the file first, then from the top of the tree.
      if(EXISTS "${here}/${included}")
        get_filename_component(target "${here}/${included}" REALPATH)
      else()
        get_filename_component(target "${SOURCE_DIR}/${included}" REALPATH)
      endif()
      file(RELATIVE_PATH target "${SOURCE_DIR}" "${target}")
      string(REGEX MATCH "^[^/]+" top "${target}")
      if(NOT target MATCHES "/" OR NOT top IN_LIST layers)
        continue() # the project's own folders only; anything else is a library's header
      endif()
      if(NOT top IN_LIST allowed)
        string(REPLACE ";" "/, " may "${allowed}")
        string(APPEND broken "${shown} includes \"${included}\": ${folder}/ may include only ${may}/ "
                             "(an include points down to a lower layer, never up or across)\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(broken)
  message(FATAL_ERROR "Layering broken:\n${broken}")
endif()
file(WRITE "${STAMP}" "layers kept\n")
