# Checks that every source file includes only headers of packages its target
# may use (see "Layering" in Tarvelo.cmake). A header of the target's own
# package that a source includes is checked as a part of that target, and so
# on through the headers it includes in turn. Run as
#   cmake -DMANIFEST=<build>/layering_manifest.cmake -P check_layering.cmake
# Prints one line per forbidden include and fails when there is any.
cmake_minimum_required(VERSION 3.25)
if(NOT MANIFEST)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<build>/layering_manifest.cmake -P check_layering.cmake")
endif()
include(${MANIFEST})
get_filename_component(root ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

set(violations "")
foreach(t IN LISTS TARGETS)
  set(todo ${SRCS_${t}})
  set(seen "")
  while(todo)
    list(POP_FRONT todo file)
    if(file IN_LIST seen OR NOT EXISTS ${file})
      continue()
    endif()
    list(APPEND seen ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z0-9_]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"(([a-z0-9_]+)/[^\"]*)\".*" "\\2;\\1"
        parts "${line}")
      list(GET parts 0 pkg)
      list(GET parts 1 header)
      if(NOT pkg IN_LIST PACKAGES)
        continue()
      endif()
      if(NOT pkg IN_LIST ALLOWED_${t})
        file(RELATIVE_PATH rel ${root} ${file})
        string(STRIP "${line}" line)
        string(APPEND violations "${rel}: ${line}: ${t} uses no library of package \"${pkg}\"\n")
      elseif(pkg STREQUAL PKG_${t})
        list(APPEND todo ${root}/src/${header})
      endif()
    endforeach()
  endwhile()
endforeach()

if(violations)
  list(REMOVE_DUPLICATES violations)
  message("${violations}")
  message(FATAL_ERROR "layering: includes of packages the target does not depend on")
endif()
message(STATUS "layering: every include is of a package the target depends on")
