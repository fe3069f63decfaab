# SPDX-License-Identifier: MIT
# `cpack -G DEB` in the build tree makes three Debian packages from the
# install components, as the source package in debian/ does:
#   parclip          the programs, their manual pages and the examples for
#                    whole trees, for users
#   libparclip1      the shared library, for programs that load it
#   libparclip-dev   the headers, the static library, the link to the shared
#                    one, the CMake package and the pkg-config file
# each with its copyright file and changelog in /usr/share/doc/<package>/.
# Set the maintainer to a real address (lintian rejects the default):
#   cmake -S . -B build -DPARCLIP_PACKAGE_MAINTAINER="Your Name <you@example.org>"
set(PARCLIP_PACKAGE_MAINTAINER "parclip developers <parclip@localhost>"
    CACHE STRING "Maintainer named in the binary packages")

include(${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake)
# Added to each package by finish_package_files.cmake, so that no install,
# of the whole or of one component, puts them under a prefix: an install has
# LICENSE and CHANGELOG.md instead.
set(CPACK_PARCLIP_DEBIAN_DOCS ${parclip_debian_dir}/copyright ${parclip_debian_dir}/changelog)
set(CPACK_PARCLIP_DATAROOTDIR ${CMAKE_INSTALL_DATAROOTDIR})
# The examples are installed with LICENSE and CHANGELOG.md, which the
# packages leave out; the programs' package has them as debian/ gives them.
set(CPACK_PARCLIP_EXAMPLES ${parclip_tree_examples})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parclip)
set(CPACK_PACKAGE_VENDOR "parclip developers")
set(CPACK_PACKAGE_CONTACT "${PARCLIP_PACKAGE_MAINTAINER}")
# Each package's summary is the first line of its own description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tool library development)
# Manual pages and changelogs compressed, and the binaries without the
# sections Debian's packages leave out.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/finish_package_files.cmake)
set(CPACK_PARCLIP_STRIP ${CMAKE_STRIP})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PARCLIP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE parclip)
# The programs use nothing of the C++ runtime, so this finds just the C library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME parclip)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "filters that drop parenthesised expressions from a text
parclip_stdin and parclip_old remove every parenthesised expression from a
text and leave every other byte as it was, with one exception: an expression
whose opening parenthesis follows a comma, with only whitespace between the
two, is kept. Parentheses do not nest, and nothing is added to the output.

parclip_stdin filters standard input to standard output; parclip_old filters
its first command-line argument.")

# The shared library: a shlibs file for the packages built against it, and
# the trigger that has ldconfig see it. CPack would call ldconfig from a
# postinst and a postrm instead, which Debian has replaced by the trigger;
# it leaves them out when the control files name scripts of their own, and
# naming two that do not exist leaves the package without either (CPack
# warns that they are missing). No symbols file: the source package's is
# debian/libparclip1.symbols, which the release tarball does not hold.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libparclip1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${parclip_debian_dir}/libparclip1/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${parclip_debian_dir}/libparclip1/triggers
    ${parclip_debian_dir}/libparclip1/no-script/postinst ${parclip_debian_dir}/libparclip1/no-script/postrm)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
    "parenthesis filter of parclip as a shared C library
The filter of the parclip programs as a shared library with a C interface,
for programs written in C or in any language that can call C functions. It
filters a stream block by block, in chunks of any size, and allocates
nothing.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libparclip-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libparclip1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "parenthesis filter of parclip as a C and C++ library
The filter of the parclip programs with its headers: parclip/parclip.h, the
C interface of the shared library, and parclip/paren_filter.h, the C++20
interface, with the static library that holds both. It filters a stream
block by block, in chunks of any size, and allocates nothing.

A CMake package is included: find_package(parclip CONFIG) gives the targets
parclip::parclip (shared) and parclip::paren_filter (static); so is a
pkg-config file, parclip.")

# `cpack --config build/CPackSourceConfig.cmake` packs the tree as it is,
# without the repository, the build folders (build*/, out/ and debhelper's
# obj-*/ and its folders in debian/) or the build tree itself wherever it is,
# and without what cpack itself writes into the folder it is run in, which
# may be the tree (_CPack_Packages/, the tarballs and packages it made
# before). The release tarball is scripts/release_tarball.sh's, whose bytes
# do not depend on the clone.
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" parclip_source_regex "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" parclip_binary_regex "${PROJECT_BINARY_DIR}")
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "^${parclip_source_regex}/\\.git(/|$)" "^${parclip_source_regex}/build[^/]*/"
    "^${parclip_source_regex}/out/" "^${parclip_source_regex}/obj-[^/]*/" "^${parclip_binary_regex}/"
    "/_CPack_Packages/" "\\.(tar\\.[^/]*|tgz|t[bx]z|zip|deb|ddeb|rpm)$" "/__pycache__/" "/\\.hypothesis/"
    "^${parclip_source_regex}/debian/(\\.debhelper|tmp|[^/.]*parclip[^/.]*)/"
    "^${parclip_source_regex}/debian/(files|debhelper-build-stamp|[^/]*\\.substvars|[^/]*\\.debhelper\\.log)$")
# Every CPACK_ value reaches cpack as it is written here, backslashes and all.
set(CPACK_VERBATIM_VARIABLES ON)

include(CPack)
