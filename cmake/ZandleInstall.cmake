# Install the library, its header, a pkg-config file and a CMake package, so
# that a host finds it with `pkg-config zandle` or `find_package(zandle)`.
include(CMakePackageConfigHelpers)

install(TARGETS zandle EXPORT zandleTargets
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

# The .pc file is relocatable: paths are taken from its own location.
file(RELATIVE_PATH _pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
set(ZANDLE_PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
string(REGEX REPLACE "/$" "" ZANDLE_PC_PREFIX "${ZANDLE_PC_PREFIX}")
configure_file(cmake/zandle.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zandle.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zandle.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
