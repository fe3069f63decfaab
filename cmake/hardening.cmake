# SPDX-License-Identifier: MIT
# The hardening flags Debian builds its packages with (dpkg-buildflags with
# bindnow added, as lintian asks): fortified string and I/O functions, a stack
# protector, format checks, position-independent executables, and the
# relocations made read-only after they are all resolved at start-up.
# Fortifying needs an optimized build, so a Debug build goes without it.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
add_link_options(LINKER:-z,relro LINKER:-z,now)
