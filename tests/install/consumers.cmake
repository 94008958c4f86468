# Runs as `cmake -P`: install, then build and run the two hosts.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
if(NOT EXISTS ${prefix}/include/zandle.h)
  message(FATAL_ERROR "install lacks include/zandle.h")
endif()
# the library directory may be lib/ or lib/<multiarch>/
file(GLOB_RECURSE pcfile ${prefix}/*/zandle.pc)
file(GLOB_RECURSE config ${prefix}/*/zandleConfig.cmake)
if(NOT pcfile OR NOT config)
  message(FATAL_ERROR "install lacks zandle.pc or zandleConfig.cmake")
endif()
get_filename_component(pcdir ${pcfile} DIRECTORY)
get_filename_component(libdir ${pcdir} DIRECTORY)

# 1. pkg-config
set(ENV{PKG_CONFIG_PATH} ${pcdir})
run(pkg-config --cflags --libs zandle)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror ${SOURCE_DIR}/consumer/host.c
    ${flags} -o ${WORK_DIR}/host-pkgconfig)
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${WORK_DIR}/host-pkgconfig ${WORK_DIR})

# 2. find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)
run(${WORK_DIR}/consumer-build/host ${WORK_DIR})
message(STATUS "both hosts built against the installed library and ran")
