# The two libraries the library is built on, found through pkg-config, with a
# message that says what to install when one is missing or too old.
find_package(PkgConfig)
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR "pkg-config not found: run scripts/setup-deps.sh (as root) first")
endif()
find_package(Threads REQUIRED)

pkg_check_modules(XXHASH QUIET IMPORTED_TARGET libxxhash>=0.8)
if(NOT XXHASH_FOUND)
  message(FATAL_ERROR "xxHash 0.8 or later not found (pkg-config module 'libxxhash'): "
                      "install libxxhash-dev, or run scripts/setup-deps.sh (as root)")
endif()
pkg_check_modules(YYJSON QUIET IMPORTED_TARGET yyjson>=0.12)
if(NOT YYJSON_FOUND)
  pkg_check_modules(YYJSON_ANY QUIET yyjson)
  if(YYJSON_ANY_FOUND)
    set(_have " (found ${YYJSON_ANY_VERSION})")
  endif()
  message(FATAL_ERROR "yyjson 0.12 or later not found${_have}: install libyyjson-dev 0.12 "
                      "from Debian's unstable suite, or run scripts/setup-deps.sh (as root)")
endif()
# The cache between scans (the "cache" request option).
pkg_check_modules(SQLITE3 QUIET IMPORTED_TARGET sqlite3>=3.31)
if(NOT SQLITE3_FOUND)
  message(FATAL_ERROR "SQLite 3.31 or later not found (pkg-config module 'sqlite3'): "
                      "install libsqlite3-dev, or run scripts/setup-deps.sh (as root)")
endif()
# SHA-256 of contents, for hosts that join duplicates across machines.
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  message(FATAL_ERROR "OpenSSL's libcrypto not found: install libssl-dev, or run "
                      "scripts/setup-deps.sh (as root)")
endif()
message(STATUS "zandle: xxHash ${XXHASH_VERSION}, yyjson ${YYJSON_VERSION}, SQLite ${SQLITE3_VERSION}")
