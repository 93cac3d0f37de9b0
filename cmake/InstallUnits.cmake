# Runs at install time (install(CODE) includes it): the systemd units with
# their programs named where this install puts them. CMAKE_INSTALL_PREFIX
# is the install's own prefix here, --prefix included; DESTDIR is added by
# file(INSTALL). The units in packaging/ name /usr/bin.
foreach(unit tovra.service tovra@.service)
  file(READ "${TOVRA_SOURCE_DIR}/packaging/${unit}" text)
  string(REPLACE "/usr/bin/tovra" "${CMAKE_INSTALL_PREFIX}/bin/tovra" text "${text}")
  file(WRITE "${TOVRA_BINARY_DIR}/units/${unit}" "${text}")
  file(INSTALL "${TOVRA_BINARY_DIR}/units/${unit}"
    DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endforeach()
