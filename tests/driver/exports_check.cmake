# The driver library's dynamic interface, checked on the built file:
#   - it defines exactly the 34 driver functions and zuk_DetectModule as
#     dynamic symbols, nothing else;
#   - its file is version 3.1.0 and its soname libzuk_Vorell_UWP_x64.so.3;
#   - it needs libzuksdk_uwp.so by that name and takes exactly the three
#     service functions from it.
#
# cmake -DLIBRARY=<driver file> -DNM=<nm> -DOBJDUMP=<objdump> -P exports_check.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var LIBRARY NM OBJDUMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "exports_check: ${var} not given")
  endif()
endforeach()

set(expected_exports
  zuk_Vorell_Init
  zuk_Vorell_GetFirmwareVersion
  zuk_Vorell_GetLibVersion
  zuk_Vorell_GetLibDate
  zuk_Vorell_Read32BitEncoder
  zuk_Vorell_ResetEncoder
  zuk_Vorell_SetPresetValue
  zuk_Vorell_GetPresetValue
  zuk_Vorell_SetMode
  zuk_Vorell_GetMode
  zuk_Vorell_SetXOR
  zuk_Vorell_GetXOR
  zuk_Vorell_GetLineStatus
  zuk_Vorell_GetIndex
  zuk_Vorell_ReadFreq
  zuk_Vorell_SetLowPassFilter
  zuk_Vorell_GetLowPassFilter
  zuk_Vorell_SetIndexLatchStatus
  zuk_Vorell_GetIndexLatchStatus
  zuk_Vorell_ClearLatchedIndex
  zuk_Vorell_ReadIndexLatchedPosition
  zuk_Vorell_SetExTrigMode
  zuk_Vorell_GetExTrigMode
  zuk_Vorell_SetExSignal
  zuk_Vorell_GetExSignal
  zuk_Vorell_ReadExTrigLatchedPosition
  zuk_Vorell_ReadNextPosition
  zuk_Vorell_ClearNextPosition
  zuk_Vorell_SetFirstTrigPosition
  zuk_Vorell_GetFirstTrigPosition
  zuk_Vorell_SetTrigDistance
  zuk_Vorell_GetTrigDistance
  zuk_Vorell_ConfigTriggerOut
  zuk_Vorell_GetTriggerOutConfig
  zuk_DetectModule
)
set(expected_imports _zuk_get_slot_offset _zuk_inp _zuk_outp)

set(failures "")

function(run_tool out_var)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE error
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "exports_check: `${ARGN}` failed (${result}): ${error}")
  endif()
  string(REPLACE "\n" ";" lines "${output}")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# Compares two name lists, each sorted; adds what differs to failures.
function(compare_names what actual expected)
  list(SORT actual)
  list(SORT expected)
  if(NOT actual STREQUAL expected)
    set(missing ${expected})
    set(extra ${actual})
    if(actual)
      list(REMOVE_ITEM missing ${actual})
    endif()
    if(expected)
      list(REMOVE_ITEM extra ${expected})
    endif()
    list(LENGTH actual count)
    set(failures "${failures}\n${what}: ${count} found; missing: [${missing}]; unexpected: [${extra}]"
        PARENT_SCOPE)
  endif()
endfunction()

# Defined dynamic symbols: "<address> <type> <name>". Every one must be a
# function in the text section.
run_tool(defined_lines ${NM} -D --defined-only ${LIBRARY})
set(defined "")
foreach(line IN LISTS defined_lines)
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ ]+)$")
    list(APPEND defined ${CMAKE_MATCH_2})
    if(NOT CMAKE_MATCH_1 STREQUAL "T")
      string(APPEND failures "\n${CMAKE_MATCH_2} is exported with type ${CMAKE_MATCH_1}, not T")
    endif()
  elseif(NOT line STREQUAL "")
    string(APPEND failures "\nunreadable nm line: ${line}")
  endif()
endforeach()
compare_names("exported symbols" "${defined}" "${expected_exports}")

# Undefined dynamic symbols of the service's naming.
run_tool(undefined_lines ${NM} -D --undefined-only ${LIBRARY})
set(service_imports "")
foreach(line IN LISTS undefined_lines)
  if(line MATCHES "^ *[A-Za-z] (_zuk_[^ @]+)")
    list(APPEND service_imports ${CMAKE_MATCH_1})
  endif()
endforeach()
compare_names("imported service functions" "${service_imports}" "${expected_imports}")

# Dynamic section: soname and needed libraries.
run_tool(header_lines ${OBJDUMP} -p ${LIBRARY})
set(soname "")
set(needed "")
foreach(line IN LISTS header_lines)
  if(line MATCHES "^ *SONAME +([^ ]+)$")
    set(soname ${CMAKE_MATCH_1})
  elseif(line MATCHES "^ *NEEDED +([^ ]+)$")
    list(APPEND needed ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT soname STREQUAL "libzuk_Vorell_UWP_x64.so.3")
  string(APPEND failures "\nSONAME is '${soname}', not libzuk_Vorell_UWP_x64.so.3")
endif()
if(NOT "libzuksdk_uwp.so" IN_LIST needed)
  string(APPEND failures "\nno NEEDED entry for libzuksdk_uwp.so (NEEDED: ${needed})")
endif()

get_filename_component(file_name ${LIBRARY} NAME)
if(NOT file_name STREQUAL "libzuk_Vorell_UWP_x64.so.3.1.0")
  string(APPEND failures "\nlibrary file is ${file_name}, not libzuk_Vorell_UWP_x64.so.3.1.0")
endif()

if(failures)
  message(FATAL_ERROR "driver interface of ${LIBRARY}:${failures}")
endif()
list(LENGTH defined count)
message(STATUS "${count} exports, soname ${soname}, needs libzuksdk_uwp.so")
