# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix.  Two components, so that a
# binary package can carry the tool without the files for building against
# the library:
#   tool         the programs and their manual pages
#   library      the shared library libparclip.so.1 (the C interface)
#   development  the headers, the static library libparclip.a, the link
#                libparclip.so, the CMake package that lets another project
#                find_package(parclip) and link parclip::parclip (shared) or
#                parclip::paren_filter (static), and parclip.pc for
#                pkg-config
#   python       the Python package parclip, in lib/python3/dist-packages
#                (PARCLIP_PYTHON_INSTALL_DIR) where it is built
#   notice       LICENSE and CHANGELOG.md in the documentation directory,
#                and in its examples/ the scripts that filter whole trees
#                (filter-tree.sh, the Dask and the Slurm versions)
# and, for an install of the whole, an uninstall script,
# share/parclip/uninstall.sh (see uninstall_script.cmake). The Debian
# packages made with CPack add each package's copyright file and changelog
# (see package.cmake).
include(CMakePackageConfigHelpers)

set(parclip_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/parclip)
set(parclip_uninstall_script ${CMAKE_INSTALL_DATADIR}/parclip/uninstall.sh)
set(parclip_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
    ${CMAKE_INSTALL_INCLUDEDIR}/parclip ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${parclip_config_dir}
    ${CMAKE_INSTALL_DOCDIR}/examples ${CMAKE_INSTALL_DATADIR}/parclip)
if(parclip_with_python)
  list(APPEND parclip_install_dirs ${PARCLIP_PYTHON_INSTALL_DIR}/parclip)
endif()
# The first rule: a component install leaves it out, as it does the script.
install(CODE "set(PARCLIP_UNINSTALL_STEP before)
  set(PARCLIP_INSTALL_DIRS \"${parclip_install_dirs}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/uninstall_script.cmake\")")

install(TARGETS parclip_stdin parclip_old
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${PROJECT_SOURCE_DIR}/man/parclip_stdin.1 ${PROJECT_SOURCE_DIR}/man/parclip_old.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

install(TARGETS paren_filter EXPORT parclipTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS parclip_shared EXPORT parclipTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/filter/include/parclip/parclip.h
              ${PROJECT_SOURCE_DIR}/filter/include/parclip/paren_filter.h
              ${PROJECT_BINARY_DIR}/filter/include/parclip/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/parclip COMPONENT development)

# The Python package, in the folder of its own that Python imports it from.
if(parclip_with_python)
  install(TARGETS parclip_python LIBRARY DESTINATION ${PARCLIP_PYTHON_INSTALL_DIR}/parclip COMPONENT python)
  install(FILES ${PROJECT_SOURCE_DIR}/python/parclip/__init__.py ${PROJECT_SOURCE_DIR}/python/parclip/__init__.pyi
                ${PROJECT_SOURCE_DIR}/python/parclip/py.typed
          DESTINATION ${PARCLIP_PYTHON_INSTALL_DIR}/parclip COMPONENT python)
endif()

# The file names the prefix it is installed under, which `cmake --install
# --prefix` may choose after configuring: written when it is installed, from
# a copy in the build tree that lacks only the prefix. (A prefix found from
# where the file lies would give paths such as
# /usr/lib/x86_64-linux-gnu/pkgconfig/../../../include.) The Debian packages
# made with CPack have it set to theirs (finish_package_files.cmake).
set(parclip_pc_prefix @CMAKE_INSTALL_PREFIX@)
configure_file(${CMAKE_CURRENT_LIST_DIR}/parclip.pc.in ${PROJECT_BINARY_DIR}/parclip.pc.in @ONLY)
set(parclip_pc_file ${CMAKE_INSTALL_LIBDIR}/pkgconfig/parclip.pc)
install(CODE "message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${parclip_pc_file}\")
  configure_file(\"${PROJECT_BINARY_DIR}/parclip.pc.in\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${parclip_pc_file}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/${parclip_pc_file}\")"
        COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT notice)
set(parclip_tree_examples ${PROJECT_SOURCE_DIR}/examples/filter-tree.sh
    ${PROJECT_SOURCE_DIR}/examples/dask-filter-tree.py ${PROJECT_SOURCE_DIR}/examples/slurm-filter-array.sh)
install(PROGRAMS ${parclip_tree_examples}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT notice)

install(EXPORT parclipTargets NAMESPACE parclip:: DESTINATION ${parclip_config_dir}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/parclipConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/parclipConfig.cmake
                              INSTALL_DESTINATION ${parclip_config_dir})
# The filter's rules are fixed, so any 1.x library filters alike.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/parclipConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/parclipConfig.cmake
              ${PROJECT_BINARY_DIR}/parclipConfigVersion.cmake
        DESTINATION ${parclip_config_dir} COMPONENT development)

# The last rule, once every other file is installed.
install(CODE "set(PARCLIP_UNINSTALL_STEP after)
  set(PARCLIP_UNINSTALL_SCRIPT \"${parclip_uninstall_script}\")
  set(PARCLIP_VERSION ${PROJECT_VERSION})
  include(\"${CMAKE_CURRENT_LIST_DIR}/uninstall_script.cmake\")")
