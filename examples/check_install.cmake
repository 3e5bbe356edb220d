# Installs the built project into PREFIX and checks it as a user would: the
# files in their places, the library's SONAME links, the C example compiled
# through pkg-config and run, quillon-cli and the Python module run from the
# prefix without help. Run with cmake -P; see examples/CMakeLists.txt.

function(fail)
  string(JOIN "" message ${ARGN})
  message(FATAL_ERROR "${message}")
endfunction()

# Runs a command; fails with its output unless it exits 0. The output goes to
# the variable named by OUT.
function(run OUT)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    string(JOIN " " command ${ARGN})
    fail("${command}\nexited with ${code}\n--- stdout\n${out}\n--- stderr\n${err}")
  endif()
  set(${OUT} "${out}" PARENT_SCOPE)
endfunction()

function(expect_match text pattern what)
  if(NOT text MATCHES "${pattern}")
    fail("${what}: expected a match for\n  ${pattern}\nin\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE "${PREFIX}")
# The components a library user gets; the operator program (component app)
# is left out so that this test does not need the Qt build. (runtime and cli
# are older names of parts of sim and tools.)
foreach(component IN ITEMS driver dev sim runtime tools cli python)
  run(ignored ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
      --component ${component})
endforeach()

# Files in their GNUInstallDirs places.
set(library "${PREFIX}/${LIBDIR}/libzuk_Vorell_UWP_x64.so")
foreach(file IN ITEMS
    "${library}.${VERSION}"
    "${PREFIX}/${LIBDIR}/libzuksdk_uwp.so"
    "${PREFIX}/${INCLUDEDIR}/zuk_Vorell_UWP_x64.h"
    "${PREFIX}/${LIBDIR}/pkgconfig/zuk_Vorell_UWP_x64.pc"
    "${PREFIX}/${BINDIR}/quillon-cli"
    "${PREFIX}/${PYTHONDIR}/quillon/__init__.py"
    "${PREFIX}/${PYTHONDIR}/quillon/_driver.py"
    "${PREFIX}/${PYTHONDIR}/quillon/_location.py"
    "${PREFIX}/${PYTHONDIR}/quillon/_module.py"
    "${PREFIX}/${PYTHONDIR}/quillon/py.typed")
  if(NOT EXISTS "${file}")
    fail("not installed: ${file}")
  endif()
endforeach()

# The development link points at the SONAME link, which points at the file.
foreach(link_and_target IN ITEMS
    "${library}|libzuk_Vorell_UWP_x64.so.${SOVERSION}"
    "${library}.${SOVERSION}|libzuk_Vorell_UWP_x64.so.${VERSION}")
  string(REPLACE "|" ";" pair "${link_and_target}")
  list(GET pair 0 link)
  list(GET pair 1 target)
  if(NOT IS_SYMLINK "${link}")
    fail("not a symbolic link: ${link}")
  endif()
  file(READ_SYMLINK "${link}" points_to)
  if(NOT points_to STREQUAL target)
    fail("${link} points to ${points_to}, not ${target}")
  endif()
endforeach()
run(dynamic objdump -p "${library}.${VERSION}")
expect_match("${dynamic}" "SONAME +libzuk_Vorell_UWP_x64\\.so\\.${SOVERSION}" "SONAME")

# The example, built through pkg-config.
set(pkg_environment "PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig")
run(modversion ${CMAKE_COMMAND} -E env ${pkg_environment}
    "${PKG_CONFIG}" --modversion zuk_Vorell_UWP_x64)
expect_match("${modversion}" "^${VERSION}\n$" "pkg-config --modversion")
run(flags ${CMAKE_COMMAND} -E env ${pkg_environment}
    "${PKG_CONFIG}" --cflags --libs zuk_Vorell_UWP_x64)
string(STRIP "${flags}" flags)
expect_match("${flags}" "-I${PREFIX}/[^ ]*include" "pkg-config --cflags")
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
set(example "${PREFIX}/read_positions")
run(ignored "${C_COMPILER}" ${c_flags} -std=c11 -Wall -Wextra -Wpedantic -Werror "${EXAMPLE}"
    ${flags} -o "${example}")

# Run from the prefix: the example finds the driver through the library
# path, the driver finds the service library beside itself.
run(output ${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${PREFIX}/${LIBDIR}" "${example}")
expect_match("${output}" "^driver library 3100, Oct 15 2021\n" "example output")
expect_match("${output}" "\nslot 0: firmware [0-9]+, positions -?[0-9]+ -?[0-9]+ -?[0-9]+\n"
             "example output")
expect_match("${output}" "\nslot 3: empty\n" "example output")
expect_match("${output}" "\n3 modules\n$" "example output")

# quillon-cli needs no library path: its run path leads to the prefix's
# library directory.
run(output ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
    "${PREFIX}/${BINDIR}/quillon-cli" slots --format csv)
expect_match("${output}" "^slot,state,generation,firmware\n0,module,Marden," "quillon-cli slots")

# The installed Python module finds the installed library by itself. (The
# code has no semicolons: they would split it into several arguments.)
if(PYTHON)
  string(REPLACE "|" ";" python_environment "${PYTHON_ENVIRONMENT}")
  run(output ${CMAKE_COMMAND} -E env --unset=QUILLON_DRIVER_LIBRARY
      "PYTHONPATH=${PREFIX}/${PYTHONDIR}" PYTHONDONTWRITEBYTECODE=1 ${python_environment}
      "${PYTHON}" -c
      "import quillon\nprint(quillon.load_library()._name)\nprint(quillon.Module(0))\ns = quillon.Slot(0)\ns.init()\nprint(s.read_32bit_encoder(0).position)")
  file(REAL_PATH "${PREFIX}/${LIBDIR}" library_dir)
  string(REGEX MATCH "^[^\n]*" loaded "${output}")
  file(REAL_PATH "${loaded}" loaded)
  get_filename_component(loaded_dir "${loaded}" DIRECTORY)
  if(NOT loaded_dir STREQUAL library_dir)
    fail("the installed Python module loaded ${loaded}, not the library in ${library_dir}")
  endif()
  expect_match("${output}" "\n-?[0-9]+\n$" "Python position")
  # The extension of quillon.Module, installed with the package, on the same library.
  file(GLOB extension "${PREFIX}/${PYTHONDIR}/quillon/_model*.so")
  if(NOT extension)
    fail("not installed: the extension ${PREFIX}/${PYTHONDIR}/quillon/_model*.so")
  endif()
  expect_match("${output}" "\n<quillon.Module: slot 0 holds a Marden with firmware 0x21>\n"
               "Python module")
endif()
message(STATUS "installation in ${PREFIX} checked")
