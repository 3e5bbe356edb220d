# Debian package of everything `cmake --install` puts in place: the driver
# library with its header and pkg-config file, the service library, Quillon,
# quillon-cli and the Python module. Build it from a release build:
#   cmake --preset release && cmake --build build/release && cpack --config build/release/CPackConfig.cmake -B build/release/package
set(QUILLON_PACKAGE_MAINTAINER "Quillon developers <quillon@localhost>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillon")
set(CPACK_PACKAGE_CONTACT "${QUILLON_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Encoder counter module driver with command-line tool, Python module and operator program")
set(CPACK_PACKAGE_DESCRIPTION
  "The driver library of the three-channel incremental-encoder counter module, the slot I/O service library it runs on, the operator program Quillon, the command-line tool quillon-cli and the Python module quillon.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python module needs only the interpreter; the programs' and libraries'
# run-time dependencies come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
include(CPack)
