# Installation and the Debian package (scripts/package.sh runs CPack on a built tree).
#
# `cmake --install` puts under the prefix: the server in sbin/ (stripped unless the build type is
# Debug), its systemd unit and sysusers.d file under lib/, the documentation, example settings and
# an example drop-in under share/doc/servidorqor/. With the prefix /usr (the package's) it also
# installs what a distribution install needs outside /usr: the settings in /etc/servidorqor (mode
# 0640) and, in the program folder /var/lib/servidorqor, links to them and the client folder with
# its Firebird 3 marker.
include(GNUInstallDirs)

set(QOR_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QOR_PACKAGING_BINARY_DIR ${PROJECT_BINARY_DIR}/packaging)
set(QOR_PACKAGE_MAINTAINER "servidorqor maintainers <servidorqor@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

install(TARGETS servidorqor RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# Release builds install a stripped server (Debug keeps its symbols unless --strip is given).
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP OR NOT CMAKE_INSTALL_CONFIG_NAME STREQUAL \"Debug\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/servidorqor\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
")

# The unit names the installed program and documentation: paths under the prefix of this install.
install(CODE "
  file(READ \"${QOR_PACKAGING_DIR}/servidorqor.service\" unidade)
  string(REPLACE \"/usr/sbin/servidorqor\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/servidorqor\" unidade \"\${unidade}\")
  string(REPLACE \"/usr/share/doc/servidorqor\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" unidade \"\${unidade}\")
  file(WRITE \"${QOR_PACKAGING_BINARY_DIR}/unit/servidorqor.service\" \"\${unidade}\")
  file(INSTALL \"${QOR_PACKAGING_BINARY_DIR}/unit/servidorqor.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
install(FILES ${QOR_PACKAGING_DIR}/servidorqor.sysusers DESTINATION lib/sysusers.d RENAME servidorqor.conf)

# Documentation, with the Debian changelog and copyright a package must carry.
string(TIMESTAMP QOR_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${QOR_PACKAGING_BINARY_DIR}/changelog CONTENT
"servidorqor (${PROJECT_VERSION}) unstable; urgency=medium

  * servidorqor ${PROJECT_VERSION}.

 -- ${QOR_PACKAGE_MAINTAINER}  ${QOR_PACKAGE_DATE}
")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operations.md
              ${PROJECT_SOURCE_DIR}/docs/configuration.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
              ${PROJECT_SOURCE_DIR}/docs/performance.md ${QOR_PACKAGING_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(CODE "
  execute_process(COMMAND gzip -9nc \"${QOR_PACKAGING_BINARY_DIR}/changelog\"
                  OUTPUT_FILE \"${QOR_PACKAGING_BINARY_DIR}/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL \"${QOR_PACKAGING_BINARY_DIR}/changelog.gz\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
")
install(FILES ${QOR_PACKAGING_DIR}/ServidorQOR.ini ${QOR_PACKAGING_DIR}/servidorqor.ini
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${QOR_PACKAGING_DIR}/servidorqor-dropin.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The distribution layout outside /usr. The links let the server find its settings in its program
# folder while they stay configuration files in /etc.
file(CONFIGURE OUTPUT ${QOR_PACKAGING_BINARY_DIR}/fb3.qor CONTENT "")
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL \"${QOR_PACKAGING_DIR}/ServidorQOR.ini\" \"${QOR_PACKAGING_DIR}/servidorqor.ini\"
         DESTINATION /etc/servidorqor PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
    file(INSTALL \"${QOR_PACKAGING_BINARY_DIR}/fb3.qor\" DESTINATION /var/lib/servidorqor/bdcli
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    # Lintian's notes on what is meant so (the settings' mode).
    file(INSTALL \"${QOR_PACKAGING_DIR}/debian/lintian-overrides\" DESTINATION /usr/share/lintian/overrides
         RENAME servidorqor PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    foreach(ini ServidorQOR.ini servidorqor.ini)
      message(STATUS \"Installing: \$ENV{DESTDIR}/var/lib/servidorqor/\${ini} -> /etc/servidorqor/\${ini}\")
      file(CREATE_LINK /etc/servidorqor/\${ini} \"\$ENV{DESTDIR}/var/lib/servidorqor/\${ini}\" SYMBOLIC)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES /var/lib/servidorqor/\${ini})
    endforeach()
  endif()
")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME servidorqor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QOR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "application server of an accounting, payroll and tax suite")
# Extended description lines stay under 80 columns (CPack indents them by one).
set(CPACK_PACKAGE_DESCRIPTION
    "The suite's desktop programs connect to this server instead of the database:
they log in, read and write the suite's Firebird database through named dataset
providers and call remote methods over TCP or HTTP. Background workers generate
the accounting office's tasks, send e-mail and exchange data with outside
services.

The package runs the server as the systemd service servidorqor, under the user
of the same name, with its program folder in /var/lib/servidorqor and its
settings in /etc/servidorqor.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; systemd-sysusers makes the service user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-sysusers")
# A Firebird server on this machine, or the engine that opens a database file in-process.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "firebird3.0-server, firebird3.0-server-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QOR_PACKAGING_DIR}/debian/conffiles ${QOR_PACKAGING_DIR}/debian/postinst
                                       ${QOR_PACKAGING_DIR}/debian/prerm ${QOR_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Installed with DESTDIR and the prefix /usr, so the rules above see the distribution layout.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
