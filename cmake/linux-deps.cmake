# libcurl and simdjson for the Linux build: Debian's source packages built by
# tools/build-linux-deps.sh into the user's cache (once per recipe), linked
# statically. Debian's shared libcurl would load some 35 libraries into every
# start of the host, for protocols it never speaks (this one speaks HTTP and
# HTTPS only, over OpenSSL); Debian's shared simdjson would bring the shared
# C++ runtime back into a program that carries its own.
#
# MARKFERRY_CURL_PREFIX names a prefix built beforehand by the script; empty,
# the script runs at configure time and finds its prefix in the cache or
# builds it.
set(MARKFERRY_CURL_PREFIX "" CACHE PATH "Prefix of the libraries built by tools/build-linux-deps.sh; empty: the script's")

set(_deps_prefix "${MARKFERRY_CURL_PREFIX}")
if(NOT _deps_prefix)
  message(STATUS "libcurl, simdjson: tools/build-linux-deps.sh (the first run builds them from Debian's source packages)")
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/build-linux-deps.sh
    OUTPUT_VARIABLE _deps_out
    RESULT_VARIABLE _deps_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _deps_rc EQUAL 0)
    message(FATAL_ERROR "tools/build-linux-deps.sh failed (${_deps_rc}); see its messages above")
  endif()
  string(REGEX REPLACE "^.*\n" "" _deps_prefix "${_deps_out}")
  # A changed recipe is a new prefix.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/build-linux-deps.sh)
endif()
message(STATUS "libcurl, simdjson: ${_deps_prefix}")

if(NOT EXISTS "${_deps_prefix}/lib/libcurl.a" OR NOT EXISTS "${_deps_prefix}/include/curl/curl.h")
  message(FATAL_ERROR "no libcurl.a and curl/curl.h under ${_deps_prefix}")
endif()
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_deps_prefix}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB;MARKFERRY_BUNDLED_CURL"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")

# As simdjson's own package files describe it (built with threads).
if(NOT EXISTS "${_deps_prefix}/lib/libsimdjson.a" OR NOT EXISTS "${_deps_prefix}/include/simdjson.h")
  message(FATAL_ERROR "no libsimdjson.a and simdjson.h under ${_deps_prefix}")
endif()
add_library(simdjson::simdjson STATIC IMPORTED)
set_target_properties(simdjson::simdjson PROPERTIES
  IMPORTED_LOCATION "${_deps_prefix}/lib/libsimdjson.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS "SIMDJSON_THREADS_ENABLED=1"
  INTERFACE_LINK_LIBRARIES "Threads::Threads")
