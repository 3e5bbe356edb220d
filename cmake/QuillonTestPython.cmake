# Finds a python3 that can run pytest and sets QUILLON_TEST_PYTHON to it
# (empty when there is none). The first python3 on the PATH may be one
# without the distribution's packages, so the system's own is tried too.
#
# A build with AddressSanitizer has instrumented shared libraries, which
# python3 can load only with the sanitizer's runtime preloaded:
# QUILLON_TEST_PYTHON_ENVIRONMENT then holds LD_PRELOAD with that runtime and
# ASAN_OPTIONS without leak detection (the interpreter keeps memory until
# exit). QUILLON_TEST_PYTHON_USABLE is false when such a build has no shared
# runtime to preload.

set(candidates)
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND)
  list(APPEND candidates ${Python3_EXECUTABLE})
endif()
find_program(QUILLON_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(QUILLON_SYSTEM_PYTHON3)
  list(APPEND candidates ${QUILLON_SYSTEM_PYTHON3})
endif()
set(found "")
foreach(candidate IN LISTS candidates)
  execute_process(COMMAND ${candidate} -c "import pytest"
    RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
  if(NOT missing)
    set(found ${candidate})
    break()
  endif()
endforeach()
set(QUILLON_TEST_PYTHON "${found}" CACHE FILEPATH "python3 that runs the pytest tests")

set(QUILLON_TEST_PYTHON_ENVIRONMENT "")
set(QUILLON_TEST_PYTHON_USABLE TRUE)
string(FIND "${CMAKE_CXX_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}" "-fsanitize=address" asan_at)
if(NOT asan_at EQUAL -1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(asan_runtime_name libasan.so)
  else()
    set(asan_runtime_name libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${asan_runtime_name}
    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${asan_runtime}" AND EXISTS "${asan_runtime}")
    # The C++ runtime is preloaded with it: the sanitizer finds the
    # runtime's throw only when it is there from the start, and the extension
    # quillon._model throws (python3 itself would load it later).
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
      OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${cxx_runtime}" AND EXISTS "${cxx_runtime}")
      set(asan_runtime "${asan_runtime}:${cxx_runtime}")
    endif()
    set(QUILLON_TEST_PYTHON_ENVIRONMENT
      "LD_PRELOAD=${asan_runtime}" "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1")
  else()
    set(QUILLON_TEST_PYTHON_USABLE FALSE)
  endif()
endif()
