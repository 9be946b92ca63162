# Installation extras and Debian package settings, included by the top-level CMakeLists.txt
# after the install rules of the programs and before include(CPack).
#
# Sample configuration: v.env and v.config go to the documentation, never into a home directory.
# A v.config in one of the default homes changes how every page run from a shell finds its root,
# so only the administrator puts one there.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/examples/v.env ${CMAKE_CURRENT_LIST_DIR}/examples/v.config
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT velbrin-common)

# The packages install below /usr (and /etc) whatever prefix the build tree was configured
# with: no installed file holds a path fixed at configure time (the ostrad unit is written when
# the install runs).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# Library dependencies come from dpkg-shlibdeps (the libc6 version the programs need); the
# package dependencies that no ELF header shows (libmariadb3, loaded at the first SQL statement)
# are declared in the component's PACKAGE_DEPENDS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Files that ostrad installs into /etc are the administrator's to change: dpkg keeps changed
# copies on upgrade and removes them only on purge. The packages' prefix is /usr, so a relative
# etc/... directory lands in /etc (ostrad/install_files.cmake).
if(DEFINED OSTRAD_DIR)
  if(IS_ABSOLUTE "${OSTRAD_DIR}")
    set(vb_pkg_ostrad_dir "${OSTRAD_DIR}")
  elseif(OSTRAD_DIR MATCHES "^etc(/|$)")
    set(vb_pkg_ostrad_dir "/${OSTRAD_DIR}")
  else()
    set(vb_pkg_ostrad_dir "/usr/${OSTRAD_DIR}")
  endif()
  if(vb_pkg_ostrad_dir MATCHES "^/etc/")
    file(WRITE ${CMAKE_BINARY_DIR}/packaging/ostrad/conffiles
         "${vb_pkg_ostrad_dir}/access.example\n${vb_pkg_ostrad_dir}/bin/chldPID.sh\n${vb_pkg_ostrad_dir}/bin/ptree\n")
    set(CPACK_DEBIAN_OSTRAD_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/ostrad/conffiles)
  endif()
endif()

# The systemd units of the resident FastCGI server: the service and the socket it is started by.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/systemd/velbrin-fcgi.service ${CMAKE_CURRENT_LIST_DIR}/systemd/velbrin-fcgi.socket
        DESTINATION lib/systemd/system COMPONENT velbrin)
