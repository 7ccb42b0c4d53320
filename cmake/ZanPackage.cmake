# The Debian package, built with CPack from the install rules of
# cmake/ZanInstall.cmake (scripts/package.sh configures a /usr tree and runs
# it). Dependencies come from the binaries through dpkg-shlibdeps; the
# maintainer scripts under dist/debian/ manage the account and the unit.

set(ZAN_PACKAGE_MAINTAINER "ZAN maintainers <maintainers@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zanagent)
set(CPACK_PACKAGE_VERSION ${ZAN_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZAN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host agent and database file tools for Quarn installations")
# Extended description: CPack indents the lines and marks the empty one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "zanagent serves the Quarn installations of one host on TCP port 2188:
agent status, mirror arbiter, mirror remote control, instance query and
a small web server. It runs as a supervised daemon under its own system
account.

orderflip converts a database file between little- and big-endian
layout in place; blockseal encrypts, decrypts or re-encrypts database
and journal files in place.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_INSTALL_FULL_LIBDIR}/zan")
# The maintainer scripts call adduser (deb-systemd-helper is essential).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/dist/debian/postinst ${CMAKE_SOURCE_DIR}/dist/debian/prerm
    ${CMAKE_SOURCE_DIR}/dist/debian/postrm ${CMAKE_SOURCE_DIR}/dist/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# /etc and /lib/systemd lie outside the prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
include(CPack)
