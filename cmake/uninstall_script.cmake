# SPDX-License-Identifier: MIT
# Run by `cmake --install` twice, to write an uninstall script under the
# prefix beside the files it removes, so that neither the build tree nor its
# install_manifest.txt need be kept:
#   PARCLIP_UNINSTALL_STEP=before  (the first rule) notes which of the folders
#                                  the install writes to do not exist yet
#   PARCLIP_UNINSTALL_STEP=after   (the last rule) writes the script, which
#                                  removes every file installed, itself
#                                  included, and then the folders the install
#                                  made that are left empty
# The folders that existed before (a bin/ of other programs, say) stay.
set(parclip_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

if(PARCLIP_UNINSTALL_STEP STREQUAL "before")
  set(parclip_dirs_made "")
  foreach(dir IN LISTS PARCLIP_INSTALL_DIRS)
    # Each folder and the ones above it, up to the prefix.
    while(NOT dir STREQUAL "" AND NOT IS_ABSOLUTE "${dir}")
      if(NOT EXISTS "${parclip_root}/${dir}")
        list(APPEND parclip_dirs_made "${dir}")
      endif()
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES parclip_dirs_made)
  # In reverse order, which puts a folder before the one holding it.
  list(SORT parclip_dirs_made ORDER DESCENDING)
  set(parclip_prefix_made NO)
  if(NOT EXISTS "${parclip_root}")
    set(parclip_prefix_made YES)
  endif()
  return()
endif()

set(script "${parclip_root}/${PARCLIP_UNINSTALL_SCRIPT}")
get_filename_component(script_dir "${PARCLIP_UNINSTALL_SCRIPT}" DIRECTORY)
file(RELATIVE_PATH to_prefix "/${script_dir}" "/")
# The manifest names each file under the prefix, without DESTDIR.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/${PARCLIP_UNINSTALL_SCRIPT}")

set(text "#!/bin/sh\n"
         "# SPDX-License-Identifier: MIT\n"
         "# Written by cmake --install of parclip ${PARCLIP_VERSION}: removes what it\n"
         "# installed under the prefix this script lies in, and the folders it made\n"
         "# there that are left empty. Run it as sh ${PARCLIP_UNINSTALL_SCRIPT}.\n"
         "set -eu\n"
         "prefix=$(cd \"$(dirname \"$0\")/${to_prefix}\" && pwd)\n"
         "cd \"$prefix\"\n")
string(LENGTH "${CMAKE_INSTALL_PREFIX}/" prefix_length)
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(FIND "${file}" "${CMAKE_INSTALL_PREFIX}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${file} is not under the prefix ${CMAKE_INSTALL_PREFIX}: no uninstall script can remove it")
  endif()
  string(SUBSTRING "${file}" ${prefix_length} -1 relative)
  string(APPEND text "rm -f -- '${relative}'\n")
endforeach()
foreach(dir IN LISTS parclip_dirs_made)
  string(APPEND text "rmdir -- '${dir}' 2>/dev/null || true  # unless something else is in it\n")
endforeach()
if(parclip_prefix_made)
  string(APPEND text "cd /\nrmdir -- \"$prefix\" 2>/dev/null || true\n")
endif()
message(STATUS "Installing: ${script}")
file(WRITE "${script}" ${text})
file(CHMOD "${script}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
