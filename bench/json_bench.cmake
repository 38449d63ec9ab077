# The baseline: Debian's libjsonparser behind its C face (its json_value never meets ours).
pkg_check_modules(JSONPARSER REQUIRED IMPORTED_TARGET json-parser)
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers/jsonparser/jsonparser_wrap.c)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers/jsonparser)
target_link_libraries(${name} PRIVATE PkgConfig::JSONPARSER m)
