# SPDX-License-Identifier: MIT
# The two files Debian asks of every binary package, in
# /usr/share/doc/<package>/, written at configure time from the sources:
#   copyright      LICENSE in Debian's machine-readable format
#   changelog      CHANGELOG.md in Debian's changelog format (compressed
#                  when the packages are made), one entry for each release
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(parclip_debian_dir ${PROJECT_BINARY_DIR}/debian)

# copyright: the licence's terms, from LICENSE, as the indented body of a
# License paragraph, where an empty line is written as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${licence}")
set(holder "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission is hereby granted" terms_start)
string(SUBSTRING "${licence}" ${terms_start} -1 terms)
string(STRIP "${terms}" terms)
string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REGEX REPLACE "\n" "\n " terms "${terms}")
file(WRITE ${parclip_debian_dir}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${PROJECT_NAME}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     " ${terms}\n")

# changelog: each "## VERSION - DATE" heading of CHANGELOG.md starts an
# entry, each "- " line an item of it, and the indented lines after it
# continue the item.
find_program(PARCLIP_DATE date REQUIRED)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md changelog_lines)
set(changelog "")
set(entry_end "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^## ([0-9][0-9.]*) - ([0-9]+-[0-9]+-[0-9]+)$")
    set(version ${CMAKE_MATCH_1})
    if(changelog STREQUAL "" AND NOT version VERSION_EQUAL PROJECT_VERSION)
      message(WARNING "CHANGELOG.md's newest release is ${version}, the project's version ${PROJECT_VERSION}")
    endif()
    execute_process(COMMAND ${PARCLIP_DATE} -u -R -d "${CMAKE_MATCH_2} 00:00:00 UTC"
                    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND changelog "${entry_end}${PROJECT_NAME} (${version}) unstable; urgency=medium\n\n")
    set(entry_end "\n -- ${PARCLIP_PACKAGE_MAINTAINER}  ${date}\n\n")
  elseif(line MATCHES "^- (.*)$" AND NOT entry_end STREQUAL "")
    string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  +(.*)$" AND NOT entry_end STREQUAL "")
    string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(changelog STREQUAL "")
  message(FATAL_ERROR "CHANGELOG.md has no \"## VERSION - YYYY-MM-DD\" heading")
endif()
string(REGEX REPLACE "\n\n$" "\n" entry_end "${entry_end}")
file(WRITE ${parclip_debian_dir}/changelog "${changelog}${entry_end}")
