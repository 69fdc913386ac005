# Installation rules beyond the binary, and the Debian package (`make package`).
# The package installs what `make install` installs: the binary, the systemd unit, the
# logrotate snippet, and (from postinst) the root-only directories under
# /opt/mailwarden with the default configuration, which is never overwritten.

# The unit names the binary by its installed path, so it is written at install time,
# when the prefix is known (CPack installs with its own prefix, /usr).
install(CODE "
  set(MW_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/sbin\")
  set(SBINDIR \"\${MW_SBINDIR}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/mailwarden.service.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/mailwarden.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/mailwarden.service\")
")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/mailwarden.logrotate
        DESTINATION /etc/logrotate.d RENAME mailwarden)
# The default configuration ships as a template; postinst copies it into place only
# when no configuration exists yet.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/daz_conf.json DESTINATION share/mailwarden)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/mailwarden)
install(FILES ${CMAKE_SOURCE_DIR}/docs/admin.md ${CMAKE_SOURCE_DIR}/docs/design.md
              ${CMAKE_SOURCE_DIR}/docs/performance.md DESTINATION share/doc/mailwarden/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mailwarden)
set(CPACK_PACKAGE_VENDOR "mailwarden")
set(CPACK_PACKAGE_CONTACT "mailwarden maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "outgoing mail abuse monitor for Exim on shared hosting servers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/debian/conffiles;${CMAKE_SOURCE_DIR}/packaging/debian/postinst;${CMAKE_SOURCE_DIR}/packaging/debian/prerm;${CMAKE_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
