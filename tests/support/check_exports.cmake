# Fails unless a shared library's dynamic symbol table defines exactly the
# functions named in WANT (comma-separated).
# Run as: cmake -DLIB=<path> -DNM=<nm> -DWANT=<a,b,...> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
string(REPLACE "," ";" want "${WANT}")
list(SORT want)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "exported: ${names}\nwanted:   ${want}")
endif()
