# Builds the Debian packages of a built tree with cpack into WORK, then checks
# each with dpkg-deb: the files it holds (-c), and its control fields (-f).
#
# cmake -DCPACK=... -DDPKG_DEB=... -DCONFIG=<tree>/CPackConfig.cmake -DWORK=<dir>
#       -DVERSION=3.1.0 -DLIBDIR=lib/x86_64-linux-gnu -DMULTIARCH=x86_64-linux-gnu
#       -DPYTHONDIR=lib/python3/dist-packages -DPROGRAMS="Quillon;quillon-sim"
#       -P check_packages.cmake
cmake_minimum_required(VERSION 3.25)

set(failures "")
macro(fail text)
  string(APPEND failures "\n${text}")
endmacro()

function(run out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command}\nexited with ${code}\n--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The libraries must land in the multiarch directory of the /usr prefix.
if(NOT LIBDIR STREQUAL "lib/${MULTIARCH}")
  message(FATAL_ERROR "the tree installs libraries into ${LIBDIR}, not lib/${MULTIARCH}: "
                      "configure it with the default prefix /usr")
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
run(ignored "${CPACK}" --config "${CONFIG}" -B "${WORK}")

set(usr_lib "./usr/${LIBDIR}")
set(driver_package libzuk-vorell-uwp-x64-3)
set(driver_exactly "${driver_package} (= ${VERSION})")

# package | files it must hold (path[=link target]) | files it must not hold
set(packages driver dev sim tools python)
set(driver_name ${driver_package})
set(driver_files "${usr_lib}/libzuk_Vorell_UWP_x64.so.${VERSION}"
                 "${usr_lib}/libzuk_Vorell_UWP_x64.so.3=libzuk_Vorell_UWP_x64.so.${VERSION}")
set(dev_name libzuk-vorell-uwp-x64-dev)
set(dev_files "./usr/include/zuk_Vorell_UWP_x64.h"
              "${usr_lib}/libzuk_Vorell_UWP_x64.so=libzuk_Vorell_UWP_x64.so.3"
              "${usr_lib}/pkgconfig/zuk_Vorell_UWP_x64.pc")
set(sim_name zuksdk-uwp-sim)
set(sim_files "${usr_lib}/libzuksdk_uwp.so")
set(tools_name quillon-tools)
set(tools_files "./usr/bin/quillon-cli" "./usr/share/man/man1/quillon-cli.1"
                "./usr/share/bash-completion/completions/quillon-cli"
                "./usr/bin/quillon-agent" "./usr/share/man/man1/quillon-agent.1"
                "./usr/share/bash-completion/completions/quillon-agent")
set(python_name python3-quillon)
set(python_files "./usr/${PYTHONDIR}/quillon/__init__.py" "./usr/${PYTHONDIR}/quillon/_driver.py"
                 "./usr/${PYTHONDIR}/quillon/_location.py"
                 "./usr/${PYTHONDIR}/quillon/_module.py"
                 "./usr/${PYTHONDIR}/quillon/_model.cpython-311-x86_64-linux-gnu.so"
                 "./usr/${PYTHONDIR}/quillon/_model.pyi" "./usr/${PYTHONDIR}/quillon/py.typed")
if("Quillon" IN_LIST PROGRAMS)
  list(APPEND packages app)
  set(app_name quillon)
  set(app_files "./usr/bin/Quillon")
endif()
if("quillon-sim" IN_LIST PROGRAMS)
  list(APPEND sim_files "./usr/bin/quillon-sim" "./usr/share/man/man1/quillon-sim.1"
                        "./usr/share/bash-completion/completions/quillon-sim")
endif()

# Exactly these package files, no other.
file(GLOB made RELATIVE "${WORK}" "${WORK}/*.deb")
set(expected_files "")
foreach(package IN LISTS packages)
  list(APPEND expected_files "${${package}_name}_${VERSION}_amd64.deb")
endforeach()
list(SORT made)
list(SORT expected_files)
if(NOT made STREQUAL expected_files)
  fail("packages made: [${made}]\n  expected: [${expected_files}]")
endif()

set(owner_of_all "")
foreach(package IN LISTS packages)
  set(deb "${WORK}/${${package}_name}_${VERSION}_amd64.deb")
  if(NOT EXISTS "${deb}")
    continue()
  endif()
  run(listing "${DPKG_DEB}" -c "${deb}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(held "")
  foreach(line IN LISTS lines)
    # "-rw-r--r-- root/root 123 2026-01-01 00:00 ./usr/bin/x" or "... ./a -> b"
    if(line MATCHES "^([-dl])[^ ]* +[^ ]+ +[0-9]+ +[^ ]+ +[^ ]+ +(\\./[^ ]*)( -> (.*))?$")
      if(CMAKE_MATCH_1 STREQUAL "d")
        continue()
      endif()
      set(path "${CMAKE_MATCH_2}")
      if(CMAKE_MATCH_1 STREQUAL "l")
        list(APPEND held "${path}=${CMAKE_MATCH_4}")
      else()
        list(APPEND held "${path}")
      endif()
      if(NOT path MATCHES "^\\./usr/")
        fail("${${package}_name} holds ${path}, outside /usr")
      endif()
      if(path MATCHES "^\\./usr/lib/[^/]+\\.so" OR path MATCHES "^\\./usr/lib64/")
        fail("${${package}_name} holds the library ${path} outside the multiarch directory")
      endif()
      # Every file in one package only.
      string(MAKE_C_IDENTIFIER "${path}" key)
      if(DEFINED owner_${key})
        fail("${path} is in both ${owner_${key}} and ${${package}_name}")
      endif()
      set(owner_${key} "${${package}_name}")
    elseif(NOT line STREQUAL "")
      fail("unreadable dpkg-deb -c line: ${line}")
    endif()
  endforeach()
  foreach(file IN LISTS ${package}_files)
    if(NOT file IN_LIST held)
      fail("${${package}_name} does not hold ${file}; it holds:\n    ${held}")
    endif()
  endforeach()
  set(${package}_held "${held}")

  foreach(field IN ITEMS Package Version Architecture Depends Provides Conflicts)
    execute_process(COMMAND "${DPKG_DEB}" -f "${deb}" ${field} OUTPUT_VARIABLE value
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(${package}_${field} "${value}")
  endforeach()
  if(NOT ${package}_Package STREQUAL ${package}_name)
    fail("${deb}: Package is '${${package}_Package}'")
  endif()
  if(NOT ${package}_Version STREQUAL VERSION)
    fail("${${package}_name}: Version is '${${package}_Version}', not ${VERSION}")
  endif()
endforeach()

# Files of one kind in one package only.
foreach(wrong IN ITEMS "driver|${usr_lib}/libzuksdk_uwp.so" "driver|./usr/include/zuk_Vorell_UWP_x64.h"
                       "driver|${usr_lib}/libzuk_Vorell_UWP_x64.so=libzuk_Vorell_UWP_x64.so.3"
                       "sim|${usr_lib}/libzuk_Vorell_UWP_x64.so.${VERSION}")
  string(REPLACE "|" ";" pair "${wrong}")
  list(GET pair 0 package)
  list(GET pair 1 file)
  if(file IN_LIST ${package}_held)
    fail("${${package}_name} holds ${file}")
  endif()
endforeach()

# Dependencies: the driver needs a slot I/O service, by its virtual name, so
# that the platform's own package can meet it as well as the simulator.
function(expect_field package field pattern)
  if(NOT "${${package}_${field}}" MATCHES "${pattern}")
    fail("${${package}_name}: ${field} is '${${package}_${field}}', expected a match for ${pattern}")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()
function(expect_no_field package field pattern)
  if("${${package}_${field}}" MATCHES "${pattern}")
    fail("${${package}_name}: ${field} is '${${package}_${field}}', which should not match ${pattern}")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()
set(virtual_service "(^|, )zuksdk-uwp($|,)")
expect_field(driver Depends "${virtual_service}")
expect_field(driver Depends "libc6")
expect_no_field(driver Depends "zuksdk-uwp-sim")
expect_field(driver Architecture "^amd64$")
expect_field(sim Provides "^zuksdk-uwp$")
expect_field(sim Conflicts "^zuksdk-uwp$")
expect_no_field(sim Depends "libzuk-vorell")
string(REPLACE "(" "\\(" exactly_pattern "${driver_exactly}")
string(REPLACE ")" "\\)" exactly_pattern "${exactly_pattern}")
string(REPLACE "." "\\." exactly_pattern "${exactly_pattern}")
foreach(package IN ITEMS dev tools python app)
  if(package IN_LIST packages)
    expect_field(${package} Depends "${exactly_pattern}")
    expect_no_field(${package} Provides "zuksdk-uwp")
  endif()
endforeach()
# The extension module is built for Debian 12's Python (3.11) and no other.
expect_field(python Depends "(^|, )python3 \\(>= 3\\.11\\), python3 \\(<< 3\\.12\\)($|,)")
expect_field(python Depends "(^|, )libstdc\\+\\+6($|,| )")

# The driver package tells dpkg-shlibdeps of other packages who provides it.
execute_process(COMMAND "${DPKG_DEB}" --info "${WORK}/${driver_name}_${VERSION}_amd64.deb" shlibs
                OUTPUT_VARIABLE shlibs OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT shlibs MATCHES "^libzuk_Vorell_UWP_x64 3 ${driver_package}")
  fail("${driver_name}: shlibs is '${shlibs}'")
endif()

if(failures)
  message(FATAL_ERROR "Debian packages in ${WORK}:${failures}")
endif()
file(REMOVE_RECURSE "${WORK}")
list(LENGTH packages count)
message(STATUS "${count} Debian packages checked")
