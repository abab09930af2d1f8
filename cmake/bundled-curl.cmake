# libcurl for the Linux build: Debian's source package built by
# tools/build-linux-deps.sh into the user's cache (once per recipe), HTTP and
# HTTPS only, over OpenSSL, linked statically. Debian's shared libcurl would
# load some 35 libraries into every start of the host, for protocols it never
# speaks.
#
# MARKFERRY_CURL_PREFIX names a prefix built beforehand; empty, the script runs
# at configure time and finds its prefix in the cache or builds it.
set(MARKFERRY_CURL_PREFIX "" CACHE PATH "Prefix of a libcurl built by tools/build-linux-deps.sh; empty: the script's")

set(_curl_prefix "${MARKFERRY_CURL_PREFIX}")
if(NOT _curl_prefix)
  message(STATUS "libcurl: tools/build-linux-deps.sh (the first run builds it from Debian's source package)")
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/build-linux-deps.sh
    OUTPUT_VARIABLE _curl_out
    RESULT_VARIABLE _curl_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _curl_rc EQUAL 0)
    message(FATAL_ERROR "tools/build-linux-deps.sh failed (${_curl_rc}); see its messages above")
  endif()
  string(REGEX REPLACE "^.*\n" "" _curl_prefix "${_curl_out}")
  # A changed recipe is a new prefix.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/build-linux-deps.sh)
endif()
if(NOT EXISTS "${_curl_prefix}/lib/libcurl.a" OR NOT EXISTS "${_curl_prefix}/include/curl/curl.h")
  message(FATAL_ERROR "no libcurl.a and curl/curl.h under ${_curl_prefix}")
endif()
message(STATUS "libcurl: ${_curl_prefix}")

find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${_curl_prefix}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_curl_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB;MARKFERRY_BUNDLED_CURL"
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
