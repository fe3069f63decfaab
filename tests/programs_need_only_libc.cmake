# SPDX-License-Identifier: MIT
# Fails when a program needs a shared library other than the C library: the
# C++ runtime, say, which costs every start of the program the time it takes
# to load.
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "readelf could not read ${program}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]]*\\]" needed "${dynamic}")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
    # The dynamic loader starts every such program anyway; on aarch64 the
    # stack protector's guard value lives there.
    if(NOT library MATCHES "^libc\\.so\\.[0-9]+$" AND NOT library MATCHES "^ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+$")
      message(FATAL_ERROR "${program} needs ${library}")
    endif()
  endforeach()
  message(STATUS "${program}: ${needed}")
endforeach()
