# `cpack -G DEB` in a build tree: one Debian package with everything
# `cmake --install` puts in place, laid out under /usr. Its Depends come from
# dpkg-shlibdeps, so they name the runtime packages of exactly the shared
# libraries the installed binaries load; the yyjson series the build demands
# is added on top, since the symbols alone would allow an older one.
set(CPACK_PACKAGE_NAME zandle)
set(CPACK_PACKAGE_VENDOR "Zandle developers")
set(CPACK_PACKAGE_CONTACT "Zandle developers <zandle-devel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"${PROJECT_DESCRIPTION}
 Zandle finds files with identical content: by size, then by a hash of
 their first bytes, then by reading each set of candidates once in lockstep,
 comparing byte for byte. It removes or links the chosen copies only after
 checking again that they are still the files that were compared.
 .
 This package holds the zandle command-line tool with its manual page and
 shell completions, its local web interface, the shared library libzandle with its C header,
 pkg-config file and CMake package, and the Python binding.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries, for dpkg-shlibdeps to resolve the tool's
# NEEDED entries before they are installed anywhere.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libyyjson0 (>= ${YYJSON_VERSION})")

include(CPack)
