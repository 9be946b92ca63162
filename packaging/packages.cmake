# Installation extras and Debian package settings, included by the top-level CMakeLists.txt
# after the install rules of the programs and before include(CPack).
#
# Sample configuration: v.env and v.config go to the documentation, never into a home directory.
# A v.config in one of the default homes changes how every page run from a shell finds its root,
# so only the administrator puts one there.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/examples/v.env ${CMAKE_CURRENT_LIST_DIR}/examples/v.config
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT velbrin-common)

# The packages install below /usr whatever prefix the build tree was configured with. Paths that
# are written into installed files at configure time (the ostrad unit names its program and its
# directory) are right only in a tree configured with -DCMAKE_INSTALL_PREFIX=/usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Debian packages: configure with -DCMAKE_INSTALL_PREFIX=/usr before running cpack")
endif()

# Library dependencies come from dpkg-shlibdeps (the libc6 version the programs need); the
# package dependencies that no ELF header shows (libmariadb3, loaded at the first SQL statement)
# are declared in the component's PACKAGE_DEPENDS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Files that ostrad installs into /etc are the administrator's to change: dpkg keeps changed
# copies on upgrade and removes them only on purge.
if(DEFINED OSTRAD_DIR AND OSTRAD_DIR MATCHES "^/etc/")
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/ostrad/conffiles
       "${OSTRAD_DIR}/access.example\n${OSTRAD_DIR}/bin/chldPID.sh\n${OSTRAD_DIR}/bin/ptree\n")
  set(CPACK_DEBIAN_OSTRAD_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/ostrad/conffiles)
endif()
