# Assembles one application bundle from a manifest; run by the build with
#   cmake -DMANIFEST=<file> -DBUNDLE=<X.app> -DSTAMP=<file> -P AssembleBundle.cmake
#
# Manifest lines (fields separated by "|"):
#   copy|<source file>|<folder inside the bundle>   copies, keeping modes and times
#   link|<link text>|<path inside the bundle>       makes a symbolic link
#
# The bundle is built beside its final place and then swapped in whole, so
# nothing of an earlier assembly survives and a failed run leaves the earlier
# bundle as it was. Any failure stops the build with a message.

foreach(var MANIFEST BUNDLE STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "AssembleBundle: ${var} not given")
  endif()
endforeach()

set(partial "${BUNDLE}.partial")
file(REMOVE_RECURSE "${partial}")
file(MAKE_DIRECTORY "${partial}")

file(STRINGS "${MANIFEST}" lines)
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 3)
    message(FATAL_ERROR "AssembleBundle: malformed manifest line '${line}'")
  endif()
  list(GET fields 0 kind)
  list(GET fields 1 what)
  list(GET fields 2 where)
  if(kind STREQUAL "copy")
    if(NOT EXISTS "${what}" OR IS_DIRECTORY "${what}")
      message(FATAL_ERROR "AssembleBundle: no file ${what}")
    endif()
    file(MAKE_DIRECTORY "${partial}/${where}")
    file(COPY "${what}" DESTINATION "${partial}/${where}")
  elseif(kind STREQUAL "link")
    get_filename_component(parent "${partial}/${where}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${what}" "${partial}/${where}" SYMBOLIC RESULT failed)
    if(failed)
      message(FATAL_ERROR "AssembleBundle: cannot link ${where}: ${failed}")
    endif()
  else()
    message(FATAL_ERROR "AssembleBundle: unknown manifest entry '${kind}'")
  endif()
endforeach()

file(REMOVE_RECURSE "${BUNDLE}")
file(RENAME "${partial}" "${BUNDLE}")
file(TOUCH "${STAMP}")
