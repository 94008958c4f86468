# Install the library, its header, a pkg-config file and a CMake package, so
# that a host finds it with `pkg-config zandle` or `find_package(zandle)`.
include(CMakePackageConfigHelpers)

install(TARGETS zandle EXPORT zandleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The actions library of the hosts, beside it, with its header.
install(TARGETS zandle_actions EXPORT zandleTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zandleTargets NAMESPACE zandle::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zandle)
configure_package_config_file(cmake/zandleConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zandleConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zandle)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zandleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zandleConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/zandleConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zandle)

# yyjson 0.12 is in no stable Debian release, so the install carries the very
# library the build links (Debian's libyyjson0 from its unstable suite, as
# scripts/setup-deps.sh installs it) in a private directory, lib/zandle, that
# only our own binaries look in (RUNPATH): the package then installs on a
# plain Debian 12 with nothing added to its apt sources, and no other program
# of the system sees that copy. Its copyright goes into the package's
# copyright file. -DZANDLE_BUNDLE_YYJSON=OFF links the system's yyjson as any
# other library (for a release that ships yyjson 0.12).
option(ZANDLE_BUNDLE_YYJSON "Carry the linked yyjson library in lib/zandle of the install" ON)
set(ZANDLE_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/zandle)
set(ZANDLE_YYJSON_COPYRIGHT "")
if(ZANDLE_BUNDLE_YYJSON)
  find_library(ZANDLE_YYJSON_LIBRARY NAMES yyjson HINTS ${YYJSON_LIBRARY_DIRS} NO_CACHE)
  if(NOT ZANDLE_YYJSON_LIBRARY)
    message(FATAL_ERROR "zandle: cannot find the yyjson library to carry; "
                        "-DZANDLE_BUNDLE_YYJSON=OFF links the system's")
  endif()
  get_filename_component(_yy_real "${ZANDLE_YYJSON_LIBRARY}" REALPATH)
  execute_process(COMMAND ${CMAKE_READELF} -d "${_yy_real}" OUTPUT_VARIABLE _yy_dyn
                  RESULT_VARIABLE _yy_rc)
  if(NOT _yy_rc EQUAL 0 OR NOT _yy_dyn MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
    message(FATAL_ERROR "zandle: cannot read the soname of ${_yy_real}")
  endif()
  set(_yy_soname ${CMAKE_MATCH_1})
  # Its copyright: the one its Debian package ships (or, built by hand, the
  # copyright file beside it that -DZANDLE_YYJSON_COPYRIGHT names).
  set(ZANDLE_YYJSON_COPYRIGHT_FILE "" CACHE FILEPATH
    "Copyright file of the carried yyjson (default: its Debian package's)")
  set(_yy_copyright "${ZANDLE_YYJSON_COPYRIGHT_FILE}")
  set(_yy_from "")
  if(NOT _yy_copyright)
    execute_process(COMMAND dpkg-query -S "${_yy_real}" OUTPUT_VARIABLE _yy_owner
                    RESULT_VARIABLE _yy_rc ERROR_QUIET)
    if(NOT _yy_rc EQUAL 0)
      # merged /usr: the package may list the other half of the path
      string(REGEX REPLACE "^/usr/" "/" _yy_other "${_yy_real}")
      execute_process(COMMAND dpkg-query -S "${_yy_other}" OUTPUT_VARIABLE _yy_owner
                      RESULT_VARIABLE _yy_rc ERROR_QUIET)
    endif()
    if(_yy_rc EQUAL 0 AND _yy_owner MATCHES "^([^:,]+)")
      set(_yy_pkg ${CMAKE_MATCH_1})
      execute_process(COMMAND dpkg-query -W "-f=\${Version}" ${_yy_pkg}
                      OUTPUT_VARIABLE _yy_pkg_version)
      set(_yy_copyright /usr/share/doc/${_yy_pkg}/copyright)
      set(_yy_from "Debian's package ${_yy_pkg} ${_yy_pkg_version}")
    endif()
  endif()
  if(NOT _yy_copyright OR NOT EXISTS "${_yy_copyright}")
    message(FATAL_ERROR "zandle: no copyright file for ${_yy_real} (no Debian package owns it): "
                        "name it with -DZANDLE_YYJSON_COPYRIGHT_FILE=FILE, or "
                        "-DZANDLE_BUNDLE_YYJSON=OFF")
  endif()
  if(NOT _yy_from)
    set(_yy_from "${_yy_real}")
  endif()
  file(READ "${_yy_copyright}" _yy_text)
  set(ZANDLE_YYJSON_COPYRIGHT "
The file zandle/${_yy_soname} in the library directory is the yyjson library
${YYJSON_VERSION} of ${_yy_from}, unchanged.
Its copyright file follows.

${_yy_text}")
  install(FILES "${_yy_real}" DESTINATION ${ZANDLE_PRIVATE_LIBDIR} RENAME ${_yy_soname})
  message(STATUS "zandle: carrying ${_yy_real} as ${ZANDLE_PRIVATE_LIBDIR}/${_yy_soname}")

  # Every installed binary that loads yyjson finds it there: the libraries
  # from their own directory, the programs below each directory they already
  # find the libraries in.
  foreach(_t zandle zandle_actions)
    set_property(TARGET ${_t} APPEND PROPERTY INSTALL_RPATH "$ORIGIN/zandle")
  endforeach()
  foreach(_t zandle_cli zandle_ui)
    if(TARGET ${_t})
      get_target_property(_rp ${_t} INSTALL_RPATH)
      set(_more "")
      foreach(_d IN LISTS _rp)
        list(APPEND _more "${_d}/zandle")
      endforeach()
      set_property(TARGET ${_t} APPEND PROPERTY INSTALL_RPATH ${_more})
    endif()
  endforeach()
endif()

# The copyright file, where Debian's tools and users look for it.
configure_file(cmake/debian/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/copyright.head @ONLY)
file(READ ${CMAKE_CURRENT_BINARY_DIR}/copyright.head _copyright)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright "${_copyright}${ZANDLE_YYJSON_COPYRIGHT}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The .pc file is relocatable: paths are taken from its own location.
file(RELATIVE_PATH _pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
set(ZANDLE_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
string(REGEX REPLACE "/$" "" ZANDLE_PC_PREFIX "${ZANDLE_PC_PREFIX}")
configure_file(cmake/zandle.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zandle.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zandle.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The tool's manual page and shell completions go with the tool. The page is
# compressed at build time, as man(1) and Debian's packages expect.
if(TARGET zandle_cli)
  find_program(ZANDLE_GZIP gzip REQUIRED)
  set(_man_gz ${CMAKE_CURRENT_BINARY_DIR}/docs/zandle.1.gz)
  add_custom_command(OUTPUT ${_man_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/docs
    COMMAND ${ZANDLE_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/docs/zandle.1 > ${_man_gz}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/zandle.1
    COMMENT "Compressing the zandle(1) manual page"
    VERBATIM)
  add_custom_target(zandle_man ALL DEPENDS ${_man_gz})
  install(FILES ${_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES completions/zandle.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zandle)
  install(FILES completions/_zandle
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES completions/zandle.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endif()

# The Python binding goes where the system's python3 looks for packages of
# the prefix: /usr/lib/python3/dist-packages for /usr on Debian, and
# lib/python3.X/dist-packages (or site-packages) below any other prefix.
# The directory is chosen at install time, so that `cpack` (prefix /usr)
# and `cmake --install --prefix /usr/local` each get theirs.
option(ZANDLE_INSTALL_PYTHON "Install the Python binding with the library" ON)
set(ZANDLE_PYTHON_DIR "" CACHE STRING
  "Directory of the Python binding, relative to the prefix (default: chosen from python3)")
# The system's interpreter, not whichever python3 comes first on the PATH: the
# one whose directories the package fills and whose setuptools pip builds with.
find_program(ZANDLE_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZANDLE_SYSTEM_PYTHON3)
  find_program(ZANDLE_SYSTEM_PYTHON3 python3)
endif()
if(ZANDLE_INSTALL_PYTHON)
  set(_py_layout "")
  if(ZANDLE_SYSTEM_PYTHON3)
    execute_process(COMMAND ${ZANDLE_SYSTEM_PYTHON3} -c
      "import sys, sysconfig, os; print('%d.%d;%s' % (sys.version_info[0], sys.version_info[1], os.path.basename(sysconfig.get_path('purelib'))))"
      OUTPUT_VARIABLE _py_layout OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _py_rc)
    if(NOT _py_rc EQUAL 0)
      set(_py_layout "")
    endif()
  endif()
  if(_py_layout OR ZANDLE_PYTHON_DIR)
    if(_py_layout)
      list(GET _py_layout 0 _py_version)
      list(GET _py_layout 1 _py_kind)
    endif()
    install(CODE "
      set(_pydir \"${ZANDLE_PYTHON_DIR}\")
      if(NOT _pydir)
        if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" AND \"${_py_kind}\" STREQUAL \"dist-packages\")
          set(_pydir lib/python3/dist-packages)
        else()
          set(_pydir lib/python${_py_version}/${_py_kind})
        endif()
      endif()
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${_pydir}\" TYPE DIRECTORY
           FILES \"${PROJECT_SOURCE_DIR}/bindings/python/zandle\"
           PATTERN __pycache__ EXCLUDE PATTERN *.pyc EXCLUDE)")
  else()
    message(STATUS "zandle: no python3 found, the Python binding is not installed")
  endif()
endif()
