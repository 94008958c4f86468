# `cpack -G DEB` in a build tree: one Debian package with everything
# `cmake --install` puts in place, laid out under /usr. Its Depends come from
# dpkg-shlibdeps, so they name the runtime packages of exactly the shared
# libraries the installed binaries load from outside the package; the yyjson
# it carries (ZANDLE_BUNDLE_YYJSON) is inside. `apt install ./zandle_*.deb`
# then brings only packages of the machine's own release.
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
# libcrypto is loaded at run time (by the first request for a step), so
# dpkg-shlibdeps does not see it: its package is named here, the one that
# holds the library built against.
get_filename_component(_crypto_real "${OPENSSL_CRYPTO_LIBRARY}" REALPATH)
execute_process(COMMAND dpkg-query -S "${_crypto_real}" OUTPUT_VARIABLE _crypto_owner
                ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[^:, ]+" _crypto_package "${_crypto_owner}")
if(NOT _crypto_package)
  set(_crypto_package libssl3)
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_crypto_package}")
if(NOT ZANDLE_BUNDLE_YYJSON)
  # The symbols alone would allow an older series than the build demands
  # (dpkg-shlibdeps lists its own lower bound beside this one).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, libyyjson0 (>= ${YYJSON_VERSION})")
endif()

# Control files: shlibs for the package's public libraries only (the carried
# yyjson is private to it, so no other package may depend on it through us),
# and maintainer scripts that byte-compile the Python binding and remove what
# that made, so that a purge leaves nothing. CPack adds a postrm that runs
# ldconfig.
set(_control ${PROJECT_BINARY_DIR}/debian-control)
file(WRITE ${_control}/shlibs.tmp
  "libzandle ${PROJECT_VERSION_MAJOR} zandle (>= ${PROJECT_VERSION})\n"
  "libzandle-actions ${PROJECT_VERSION_MAJOR} zandle (>= ${PROJECT_VERSION})\n")
configure_file(${_control}/shlibs.tmp ${_control}/shlibs COPYONLY)
file(REMOVE ${_control}/shlibs.tmp)
foreach(_script postinst prerm)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/${_script} ${_control}/${_script} COPYONLY)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_control}/shlibs ${_control}/postinst ${_control}/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
