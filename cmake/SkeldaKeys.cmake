# The reporting client's key material: build settings, or a development key pair made once
# per build directory with the openssl command (its private half never leaves the build dir).
# Writes <build>/generated/skelda/skelda_keys.h.
set(TAVRINS_REPORT_PUBKEY_FILE "" CACHE FILEPATH
    "PEM public key (RSA-1024, SubjectPublicKeyInfo) of the report server")
set(TAVRINS_REPORT_FALLBACK_KEY "" CACHE STRING "Built-in transport key: 16 upper-case hex digits")
set(TAVRINS_REPORT_FALLBACK_SKE "" CACHE STRING "The built-in key encrypted with the public key, Base64")
set(TAVRINS_REPORT_HOST "report.tavrins.orvenic.com" CACHE STRING "Host name of the report server (port 8081)")

set(_keydir ${CMAKE_BINARY_DIR}/skelda_keys)
file(MAKE_DIRECTORY ${_keydir})
set(_pub ${TAVRINS_REPORT_PUBKEY_FILE})
if(NOT _pub)
  set(_pub ${_keydir}/report_dev_public.pem)
  if(NOT EXISTS ${_pub})
    find_program(OPENSSL_PROGRAM openssl REQUIRED)
    execute_process(COMMAND ${OPENSSL_PROGRAM} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024
                            -out ${_keydir}/report_dev_private.pem
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${OPENSSL_PROGRAM} pkey -in ${_keydir}/report_dev_private.pem -pubout
                            -out ${_pub}
                    RESULT_VARIABLE _rc2 OUTPUT_QUIET ERROR_QUIET)
    if(NOT _rc EQUAL 0 OR NOT _rc2 EQUAL 0)
      message(FATAL_ERROR "skelda: cannot generate the development report key pair")
    endif()
  endif()
endif()
set(_fb_key ${TAVRINS_REPORT_FALLBACK_KEY})
set(_fb_ske ${TAVRINS_REPORT_FALLBACK_SKE})
if(NOT _fb_key OR NOT _fb_ske)
  set(_fb_file ${_keydir}/fallback.txt)
  file(SHA256 ${_pub} _pub_sum)
  if(EXISTS ${_fb_file})
    file(STRINGS ${_fb_file} _fb_lines)
    list(GET _fb_lines 0 _fb_for)
    if(NOT _fb_for STREQUAL _pub_sum)
      file(REMOVE ${_fb_file})
    endif()
  endif()
  if(NOT EXISTS ${_fb_file})
    find_program(OPENSSL_PROGRAM openssl REQUIRED)
    execute_process(COMMAND ${OPENSSL_PROGRAM} rand -hex 8 OUTPUT_VARIABLE _hex
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    string(TOUPPER "${_hex}" _hex)
    file(WRITE ${_keydir}/fallback_plain.bin "${_hex}")
    execute_process(COMMAND ${OPENSSL_PROGRAM} pkeyutl -encrypt -pubin -inkey ${_pub}
                            -pkeyopt rsa_padding_mode:pkcs1 -in ${_keydir}/fallback_plain.bin
                            -out ${_keydir}/fallback_enc.bin RESULT_VARIABLE _rc2)
    execute_process(COMMAND ${OPENSSL_PROGRAM} base64 -A -in ${_keydir}/fallback_enc.bin
                    OUTPUT_VARIABLE _b64 OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc3)
    file(REMOVE ${_keydir}/fallback_plain.bin ${_keydir}/fallback_enc.bin)
    if(NOT _rc EQUAL 0 OR NOT _rc2 EQUAL 0 OR NOT _rc3 EQUAL 0)
      message(FATAL_ERROR "skelda: cannot make the built-in transport key")
    endif()
    file(WRITE ${_fb_file} "${_pub_sum}\n${_hex}\n${_b64}\n")
  endif()
  file(STRINGS ${_fb_file} _fb_lines)
  list(GET _fb_lines 1 _fb_key)
  list(GET _fb_lines 2 _fb_ske)
endif()
file(READ ${_pub} _pub_pem)
set(_gen ${CMAKE_BINARY_DIR}/generated/skelda/skelda_keys.h)
file(CONFIGURE OUTPUT ${_gen} CONTENT
"// Generated from the build settings; do not edit.
#pragma once
#include <string_view>
namespace skelda::wire {
inline constexpr std::string_view kBuiltinPublicKeyPem = R\"PEM(@_pub_pem@)PEM\";
inline constexpr std::string_view kBuiltinFallbackKey = \"@_fb_key@\";
inline constexpr std::string_view kBuiltinFallbackSke = \"@_fb_ske@\";
inline constexpr std::string_view kDefaultReportHost = \"@TAVRINS_REPORT_HOST@\";
}  // namespace skelda::wire
" @ONLY)
