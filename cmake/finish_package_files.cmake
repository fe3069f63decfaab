# SPDX-License-Identifier: MIT
# Run by CPack between staging the install and building each package:
# compresses the staged manual pages as gzip -9n does for Debian packages
# (no name or time stamp in the header, so the package is reproducible).
find_program(PARCLIP_GZIP gzip REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(page IN LISTS staged)
  execute_process(COMMAND ${PARCLIP_GZIP} -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
