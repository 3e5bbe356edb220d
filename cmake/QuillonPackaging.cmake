# Debian packages, split the Debian way so that the driver can be installed on
# a controller whose platform brings its own slot I/O service:
#
#   component  package                      holds
#   driver     libzuk-vorell-uwp-x64-3      the driver library (SONAME file and link)
#   dev        libzuk-vorell-uwp-x64-dev    header, .so link, pkg-config file
#   sim        zuksdk-uwp-sim               the simulated slot I/O service and quillon-sim
#   app        quillon                      the operator program Quillon
#   tools      quillon-tools                quillon-cli (and the other command-line tools)
#   python     python3-quillon              the Python module quillon
#
# The driver needs a slot I/O service: it Depends on the virtual package
# zuksdk-uwp, which zuksdk-uwp-sim Provides, and so can the platform's own
# service package; zuksdk-uwp-sim also Conflicts with it, so that only one
# service is installed. Libraries go to the multiarch directory that
# GNUInstallDirs gives for the /usr prefix (lib/x86_64-linux-gnu).
#
# Build them from any configured and built tree (the top-level CMakeLists
# makes /usr the default prefix):
#   cmake --preset release && cmake --build build/release -j2
#   cpack --config build/release/CPackConfig.cmake -B build/release/packages
# tests/packaging builds them from the test tree and checks their contents.
set(QUILLON_PACKAGE_MAINTAINER "Quillon developers <quillon@localhost>"
  CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillon")
set(CPACK_PACKAGE_CONTACT "${QUILLON_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Run-time library dependencies of programs and libraries from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The project's own libraries are found in the build tree; the packages that
# hold them are named in Depends by hand below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# A shlibs file (and the ldconfig trigger) for each package with a shared
# library, so that other packages' dpkg-shlibdeps finds who provides it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# One package per group; every install component belongs to one group.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)

set(quillon_driver_package libzuk-vorell-uwp-x64-${PROJECT_VERSION_MAJOR})
set(quillon_driver_exactly "${quillon_driver_package} (= ${PROJECT_VERSION})")
set(quillon_service_virtual zuksdk-uwp)

set(CPACK_DEBIAN_DRIVER_PACKAGE_NAME ${quillon_driver_package})
set(CPACK_DEBIAN_DRIVER_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DRIVER_PACKAGE_DEPENDS ${quillon_service_virtual})
set(CPACK_DEBIAN_DRIVER_DESCRIPTION
  "Driver library of the three-channel encoder counter module
The 34 C functions of the driver zuk_Vorell_UWP_x64, addressed by slot and
channel. It reaches the modules through the slot I/O service
libzuksdk_uwp.so: the platform's own, or the simulated one of zuksdk-uwp-sim.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzuk-vorell-uwp-x64-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${quillon_driver_exactly})
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "Development files of the encoder counter module driver
The header zuk_Vorell_UWP_x64.h, the link libzuk_Vorell_UWP_x64.so and the
pkg-config file zuk_Vorell_UWP_x64.pc.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME zuksdk-uwp-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_PROVIDES ${quillon_service_virtual})
set(CPACK_DEBIAN_SIM_PACKAGE_CONFLICTS ${quillon_service_virtual})
set(CPACK_DEBIAN_SIM_DESCRIPTION
  "Simulated slot I/O service with emulated counter modules
A libzuksdk_uwp.so whose eight slots hold emulated modules of both
generations, shared by every program on the machine, and the tool
quillon-sim that populates, resets and drives them. Install it on a machine
without the controller platform's own slot I/O service.")

set(CPACK_DEBIAN_APP_PACKAGE_NAME quillon)
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS ${quillon_driver_exactly})
set(CPACK_DEBIAN_APP_DESCRIPTION
  "Operator program of the encoder counter module
Quillon: choose a slot, configure channels, read counters and latches, watch
them live.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quillon-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${quillon_driver_exactly})
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "Command-line tools for the encoder counter module
quillon-cli reads and configures modules from a shell or a script, in
table, CSV or JSON form.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quillon)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The extension quillon._model is built for the distribution's python3
# (3.11): its C++ runtime and the driver library are the dependencies below.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= 3.11), python3 (<< 3.12), libstdc++6, ${quillon_driver_exactly}")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python module of the encoder counter module driver
The package quillon: quillon.Module, the module in a slot with the settings,
checks, profiles and latch events every Quillon program shares, and a ctypes
binding of the driver's 34 functions.")

include(CPack)

foreach(group IN ITEMS driver dev sim app tools python)
  cpack_add_component_group(${group})
  cpack_add_component(${group} GROUP ${group})
endforeach()
# Install components of older names, packaged with the group they belong to.
cpack_add_component(runtime GROUP sim)      # the slot I/O service library
cpack_add_component(development GROUP dev)
cpack_add_component(cli GROUP tools)
