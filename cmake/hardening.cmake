# SPDX-License-Identifier: MIT
# The hardening flags Debian builds its packages with (dpkg-buildflags with
# bindnow added, as lintian asks): fortified string and I/O functions, a stack
# protector, format checks, position-independent executables, and the
# relocations made read-only after they are all resolved at start-up.
#
# Each is added only where the builder's own flags (CXXFLAGS and LDFLAGS as
# CMake took them in, or the CMAKE_*_FLAGS cache variables) say nothing about
# it. CMake puts the project's options after those on the command line, so
# ours would win where the two differ: -D_FORTIFY_SOURCE=2 would lower a
# builder's 3, -fstack-protector-strong a builder's -fstack-protector-all.
# Fortifying needs an optimized build, so a Debug build goes without it.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

set(parclip_builder_compile_flags "${CMAKE_CXX_FLAGS}")
foreach(config IN ITEMS DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  string(APPEND parclip_builder_compile_flags " ${CMAKE_CXX_FLAGS_${config}}")
endforeach()
set(parclip_builder_link_flags "${CMAKE_EXE_LINKER_FLAGS}")

if(NOT parclip_builder_compile_flags MATCHES "_FORTIFY_SOURCE")
  # -U first: some compilers fortify by default, and a second definition warns.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
if(NOT parclip_builder_compile_flags MATCHES "-f(no-)?stack-protector")
  add_compile_options(-fstack-protector-strong)
endif()
if(NOT parclip_builder_compile_flags MATCHES "-Wformat")
  add_compile_options(-Wformat -Werror=format-security)
endif()
if(NOT parclip_builder_link_flags MATCHES "-z[ ,]*(no)?relro")
  add_link_options(LINKER:-z,relro)
endif()
if(NOT parclip_builder_link_flags MATCHES "-z[ ,]*(now|lazy)")
  add_link_options(LINKER:-z,now)
endif()
