# SPDX-License-Identifier: MIT
# Run by CPack between staging the install and building each package, to do
# what Debian's own package tools do to the files:
# - adds each package's copyright file and changelog, in
#   /usr/share/doc/<package>/, and to the programs' package the examples
#   for whole trees, in its examples/ there, as an install has them;
# - sets the prefix of each pkg-config file to the packages' own (/usr):
#   cpack installs under a staging folder, which the install wrote there;
# - compresses the manual pages and the changelog as gzip -9n does (no name or
#   time stamp in the header, so the package is reproducible);
# - takes the compiler's .comment and .note sections out of the programs and
#   the static library, and the debugging symbols out of the library (CPack
#   has stripped the programs already); the archive keeps no time stamps or
#   owners.
# cpack runs it for the source tarball too, which must stay as the tree is.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
find_program(PARCLIP_GZIP gzip REQUIRED)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} component_upper)
  set(package ${CPACK_DEBIAN_${component_upper}_PACKAGE_NAME})
  file(COPY ${CPACK_PARCLIP_DEBIAN_DOCS}
       DESTINATION "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_PARCLIP_DATAROOTDIR}/doc/${package}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(component STREQUAL "tool")
    file(COPY ${CPACK_PARCLIP_EXAMPLES}
         DESTINATION "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_PARCLIP_DATAROOTDIR}/doc/${package}/examples"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")

set(pkg_config_files ${staged})
list(FILTER pkg_config_files INCLUDE REGEX "/pkgconfig/[^/]+\\.pc$")
foreach(file IN LISTS pkg_config_files)
  file(READ ${file} text)
  string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=${CPACK_PACKAGING_INSTALL_PREFIX}" text "${text}")
  file(WRITE ${file} "${text}")
endforeach()

set(to_compress ${staged})
list(FILTER to_compress INCLUDE REGEX "(/share/man/man[1-9]/[^/]+\\.[1-9]|/share/doc/[^/]+/changelog)$")
foreach(file IN LISTS to_compress)
  execute_process(COMMAND ${PARCLIP_GZIP} -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

set(unneeded_sections --remove-section=.comment --remove-section=.note)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK ${file})
    continue()
  endif()
  if(file MATCHES "\\.a$")
    execute_process(COMMAND ${CPACK_PARCLIP_STRIP} --strip-debug ${unneeded_sections}
                            --enable-deterministic-archives ${file}
                    COMMAND_ERROR_IS_FATAL ANY)
  else()
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")  # an ELF file: one of the programs
      execute_process(COMMAND ${CPACK_PARCLIP_STRIP} ${unneeded_sections} ${file}
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endif()
endforeach()
