# Built-in key material is never written in the source: each value is a build setting (a cache
# variable), checked here at configure time and handed to the code through one generated header.
# Every program that seals secrets for the store must be built with the same store values.

function(_vellumir_require name doc)
  set(${name} "${${name}}" CACHE STRING "${doc}")
  if("${${name}}" STREQUAL "")
    message(FATAL_ERROR "Build setting ${name} is not set: ${doc}. "
                        "Give it with -D${name}=... or use a preset that supplies it.")
  endif()
endfunction()

# A hex setting of exactly `digits` digits, emitted as a byte array.
function(vellumir_hex_setting name digits symbol doc)
  _vellumir_require(${name} "${doc} (${digits} hex digits)")
  set(value "${${name}}")
  string(LENGTH "${value}" len)
  if(NOT len EQUAL digits OR NOT value MATCHES "^[0-9A-Fa-f]+$")
    message(FATAL_ERROR "Build setting ${name} must be exactly ${digits} hex digits, got ${len} characters.")
  endif()
  string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1, " bytes "${value}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  math(EXPR count "${digits} / 2")
  set_property(GLOBAL APPEND_STRING PROPERTY VELLUMIR_SETTINGS_BODY
    "inline constexpr std::uint8_t ${symbol}[${count}] = {${bytes}};\n")
endfunction()

# A 32-bit unsigned setting (decimal or 0x hex). With DIVISOR_RUN n, value + 0 .. value + n - 1
# are used as divisors, so none of them may be 0 modulo 2^32.
function(vellumir_u32_setting name symbol doc)
  cmake_parse_arguments(ARG "" "DIVISOR_RUN" "" ${ARGN})
  _vellumir_require(${name} "${doc}")
  set(value "${${name}}")
  if(NOT value MATCHES "^(0[xX][0-9A-Fa-f]+|[0-9]+)$")
    message(FATAL_ERROR "Build setting ${name} must be a 32-bit unsigned number, got '${value}'.")
  endif()
  math(EXPR number "${value}")
  if(number LESS 0 OR number GREATER 4294967295)
    message(FATAL_ERROR "Build setting ${name} does not fit 32 bits: ${value}.")
  endif()
  if(ARG_DIVISOR_RUN)
    math(EXPR last "${number} + ${ARG_DIVISOR_RUN} - 1")
    if(number EQUAL 0 OR last GREATER 4294967295)
      message(FATAL_ERROR "Build setting ${name} = ${value}: ${name} + 0 .. ${name} + ${ARG_DIVISOR_RUN} - 1 "
                          "are divisors and must not wrap to 0.")
    endif()
  endif()
  math(EXPR hex "${number}" OUTPUT_FORMAT HEXADECIMAL)
  set_property(GLOBAL APPEND_STRING PROPERTY VELLUMIR_SETTINGS_BODY
    "inline constexpr std::uint32_t ${symbol} = ${hex}u;\n")
endfunction()

# Writes the header once every setting is declared.
function(vellumir_write_settings_header path)
  get_property(body GLOBAL PROPERTY VELLUMIR_SETTINGS_BODY)
  file(CONFIGURE OUTPUT "${path}" CONTENT
"// Generated at configure time from the build settings; do not edit.
#pragma once
#include <cstdint>

namespace VellumirSettings {
${body}}  // namespace VellumirSettings
" @ONLY)
endfunction()
