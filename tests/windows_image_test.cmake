# cmake -DOBJDUMP=<objdump> -DMODULE=<grazel.dlt> -P windows_image_test.cmake
#
# The PE image of the plug-in module as objdump reads it on the build
# machine: its export table holds the five entry points by name with their
# ordinals and nothing else, it imports from the system's and the host's
# DLLs alone (its C++ runtime is linked in), and its resource directory
# holds dialogs 101 and 102, the string-table blocks of strings 3 to 24 and
# one version resource, all in US English.
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump ERROR_VARIABLE error
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed: ${error}")
endif()
set(failures "")

# Exports: "[   4] CanAutoDefer" lines give each name with its ordinal less
# the ordinal base.
string(REGEX MATCH "Ordinal Base ([0-9]+)" base_line "${dump}")
set(base ${CMAKE_MATCH_1})
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" entries "${table}")
set(exports "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "\\[ *([0-9]+)\\] (.*)" "\\2=\\1" pair "${entry}")
  string(REGEX MATCH "=(.*)" index "${pair}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  string(REGEX REPLACE "=.*" "@${ordinal}" pair "${pair}")
  list(APPEND exports ${pair})
endforeach()
list(SORT exports)
set(want_exports CanAutoDefer@5 LibClassDesc@3 LibDescription@1 LibNumberClasses@2 LibVersion@4)
if(NOT exports STREQUAL want_exports)
  string(APPEND failures "exports (name@ordinal) are [${exports}], not [${want_exports}]\n")
endif()

# Imports: the system's DLLs and the host's, no MinGW runtime DLL.
string(REGEX MATCHALL "DLL Name: [^\n]+" dlls "${dump}")
foreach(dll IN LISTS dlls)
  string(REPLACE "DLL Name: " "" dll "${dll}")
  string(TOLOWER "${dll}" name)
  if(NOT name MATCHES "^(kernel32|user32|msvcrt|hostrt)\\.dll$")
    string(APPEND failures "imports from ${dll}, which is neither the system's nor the host's\n")
  endif()
endforeach()

# Resources: entries of the type level (three spaces after the offset), the
# name level (five) and the language level (seven), as type/name/language.
string(REGEX MATCHALL "\n[0-9a-f]+ +Entry: ID: 0x[0-9a-f]+" lines "${dump}")
set(resources "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "\n[0-9a-f]+( +)Entry: ID: 0x([0-9a-f]+)" m "${line}")
  string(LENGTH "${CMAKE_MATCH_1}" depth)
  math(EXPR id "0x${CMAKE_MATCH_2}")
  if(depth EQUAL 3)
    set(type ${id})
  elseif(depth EQUAL 5)
    set(name ${id})
  elseif(depth EQUAL 7)
    list(APPEND resources "${type}/${name}/${id}")
  endif()
endforeach()
# RT_DIALOG 5, RT_STRING 6, RT_VERSION 16; language 0x409.
set(want_resources 5/101/1033 5/102/1033 6/1/1033 6/2/1033 16/1/1033)
if(NOT resources STREQUAL want_resources)
  string(APPEND failures
         "resources (type/ID/language) are [${resources}], not [${want_resources}]\n")
endif()

if(failures)
  message(FATAL_ERROR "${MODULE}:\n${failures}")
endif()
message(STATUS "${MODULE}: exports ${exports}; resources ${resources}")
