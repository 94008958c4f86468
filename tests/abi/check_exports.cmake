# Fails unless the library's dynamic symbol table defines exactly the eight
# zandle_ functions. Run as: cmake -DLIB=<path> -DNM=<nm> -P check_exports.cmake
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
set(want zandle_cancel zandle_delete_file zandle_free_string zandle_last_error
         zandle_scan_close zandle_scan_progress zandle_scan_results zandle_scan_start)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "exported: ${names}\nwanted:   ${want}")
endif()
