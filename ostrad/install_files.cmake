# Installs ostrad's configuration directory and its systemd unit. Runs at install time, so that
# the paths follow the prefix that install uses (cmake --install --prefix, cpack), not the one
# the build tree was configured with. A relative OSTRAD_DIR lies below the prefix, except that
# the prefixes / and /usr keep it in /etc, as the system's own packages do; an absolute one is
# taken as it stands. The unit names the installed program and this directory.
#
# Set by the install rule before this script runs: OSTRAD_SRC, OSTRAD_DIR, OSTRAD_SBINDIR,
# OSTRAD_DOCDIR, OSTRAD_UNIT_DIR, OSTRAD_STAGE.
function(ostrad_full out dir)
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(dir MATCHES "^etc(/|$)" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(full "/${dir}")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

ostrad_full(OSTRAD_FULL_DIR "${OSTRAD_DIR}")
ostrad_full(OSTRAD_FULL_SBINDIR "${OSTRAD_SBINDIR}")
ostrad_full(OSTRAD_FULL_DOCDIR "${OSTRAD_DOCDIR}")
ostrad_full(OSTRAD_FULL_UNIT_DIR "${OSTRAD_UNIT_DIR}")

file(INSTALL DESTINATION "${OSTRAD_FULL_DIR}/bin" TYPE PROGRAM
     FILES "${OSTRAD_SRC}/bin/chldPID.sh" "${OSTRAD_SRC}/bin/ptree")
# Only the commented example: the administrator writes the access file (the service does not
# start without one), so an installation never opens a command to anyone.
file(INSTALL DESTINATION "${OSTRAD_FULL_DIR}" TYPE FILE FILES "${OSTRAD_SRC}/access.example")

file(READ "${OSTRAD_SRC}/ostrad.service.in" unit)
string(CONFIGURE "${unit}" unit @ONLY)
file(MAKE_DIRECTORY "${OSTRAD_STAGE}")
file(WRITE "${OSTRAD_STAGE}/ostrad.service" "${unit}")
file(INSTALL DESTINATION "${OSTRAD_FULL_UNIT_DIR}" TYPE FILE FILES "${OSTRAD_STAGE}/ostrad.service")
