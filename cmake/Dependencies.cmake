# Libraries the controller links, found through pkg-config where Debian ships a .pc file
# and by name otherwise (mbedTLS 2.28 has none). Works for the native and the cross build.
find_package(PkgConfig REQUIRED)
pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
pkg_check_modules(TOMCRYPT REQUIRED IMPORTED_TARGET libtomcrypt)
pkg_check_modules(TOMMATH REQUIRED IMPORTED_TARGET libtommath)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBBSD REQUIRED IMPORTED_TARGET libbsd)

find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)

find_package(Threads REQUIRED)

add_library(vz_deps INTERFACE)
target_include_directories(vz_deps INTERFACE ${MBEDTLS_INCLUDE_DIR})
# libtomcrypt uses libtommath as its math provider (ltm_desc).
target_compile_definitions(vz_deps INTERFACE USE_LTM LTM_DESC)
target_link_libraries(vz_deps INTERFACE
  PkgConfig::JANSSON PkgConfig::TOMCRYPT PkgConfig::TOMMATH PkgConfig::CURL
  PkgConfig::UUID PkgConfig::LIBBSD
  ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB} Threads::Threads)
