# Fails unless libzandle-actions.so defines exactly its zact_ functions.
# Run as: cmake -DLIB=<path> -DNM=<nm> -P check_exports.cmake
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
set(want zact_free_string zact_identities zact_last_error zact_link_duplicate
         zact_plan zact_remove_duplicate)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "exported: ${names}\nwanted:   ${want}")
endif()
