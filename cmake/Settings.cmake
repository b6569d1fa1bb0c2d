# Built-in key material is never written in the source: each value is a build setting (a cache
# variable), checked here at configure time and handed to the code through one generated header.
# Every program that seals secrets for the store must be built with the same store values.

# A setting that is not set is noted and `out_given` set to FALSE; vellumir_require_settings_given
# then names every one of them at once, so one configure shows all that a release needs.
function(_vellumir_require name doc out_given)
  set(${name} "${${name}}" CACHE STRING "${doc}")
  set(given TRUE)
  if("${${name}}" STREQUAL "")
    set(given FALSE)
    string(CONCAT missing "Build setting ${name} is not set: ${doc}. "
                          "Give it with -D${name}=..., or in the environment variable ${name} when "
                          "configuring with the release preset (which reads it from there), or use a "
                          "preset that supplies it.")
    set_property(GLOBAL APPEND PROPERTY VELLUMIR_SETTINGS_MISSING "${missing}")
  endif()
  set(${out_given} ${given} PARENT_SCOPE)
endfunction()

# Stops the configure when any setting declared so far is not set, naming each of them.
function(vellumir_require_settings_given)
  get_property(missing GLOBAL PROPERTY VELLUMIR_SETTINGS_MISSING)
  if(missing)
    list(JOIN missing "\n" missing)
    message(FATAL_ERROR "${missing}")
  endif()
endfunction()

# Sets `out` to why `value` is not exactly `digits` hex digits, or to the empty text when it is.
function(vellumir_hex_problem out name value digits)
  set(problem "")
  string(LENGTH "${value}" len)
  string(REGEX MATCH "[^0-9A-Fa-f]" bad "${value}")
  if(NOT bad STREQUAL "")
    string(FIND "${value}" "${bad}" at)
    math(EXPR at "${at} + 1")
    set(problem "Build setting ${name} must be exactly ${digits} hex digits: character ${at} of ${len} is "
                "'${bad}', which is not a hex digit (0-9, a-f, A-F).")
  elseif(NOT len EQUAL digits)
    set(problem "Build setting ${name} must be exactly ${digits} hex digits, got ${len}.")
  endif()
  string(JOIN "" problem ${problem})
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# A hex setting of exactly `digits` digits, emitted as a byte array.
function(vellumir_hex_setting name digits symbol doc)
  _vellumir_require(${name} "${doc} (${digits} hex digits)" given)
  if(NOT given)
    return()
  endif()
  set(value "${${name}}")
  vellumir_hex_problem(problem ${name} "${value}" ${digits})
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR "${problem}")
  endif()
  string(REGEX REPLACE "([0-9A-Fa-f][0-9A-Fa-f])" "0x\\1, " bytes "${value}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  math(EXPR count "${digits} / 2")
  set_property(GLOBAL APPEND_STRING PROPERTY VELLUMIR_SETTINGS_BODY
    "inline constexpr std::uint8_t ${symbol}[${count}] = {${bytes}};\n")
endfunction()

# Reads a 32-bit unsigned setting: decimal, or hex after 0x. Sets `out_number` to its decimal value
# (empty when it has none), `out_problem` to why it is refused, and `out_note` to how a decimal with
# a leading 0 is read (CMake's arithmetic has no octal). The digits are checked before any
# arithmetic, which works in 64 bits and would fail on longer numbers with errors of its own.
function(vellumir_u32_parse out_number out_problem out_note name value)
  set(number "")
  set(problem "")
  set(note "")
  set(too_big FALSE)
  if(value MATCHES "^0[xX]([0-9A-Fa-f]+)$")
    string(REGEX REPLACE "^0+(.)" "\\1" digits "${CMAKE_MATCH_1}")
    string(LENGTH "${digits}" len)
    if(len GREATER 8)
      set(too_big TRUE)
    endif()
  elseif(value MATCHES "^[0-9]+$")
    string(REGEX REPLACE "^0+(.)" "\\1" digits "${value}")
    string(LENGTH "${digits}" len)
    if(len GREATER 10 OR (len EQUAL 10 AND digits STRGREATER "4294967295"))
      set(too_big TRUE)
    elseif(NOT digits STREQUAL value)
      set(note "Build setting ${name} = ${value} is read as the decimal number ${digits}: a leading 0 "
               "does not make it octal (write hex as 0x...).")
    endif()
  else()
    set(problem "Build setting ${name} must be a 32-bit unsigned number, decimal or hex after 0x, got '${value}'.")
  endif()
  if(too_big)
    set(problem "Build setting ${name} = ${value} does not fit 32 bits: the largest value is 4294967295 (0xFFFFFFFF).")
  elseif(problem STREQUAL "")
    math(EXPR number "${value}")
  endif()
  string(JOIN "" note ${note})
  set(${out_number} "${number}" PARENT_SCOPE)
  set(${out_problem} "${problem}" PARENT_SCOPE)
  set(${out_note} "${note}" PARENT_SCOPE)
endfunction()

# A 32-bit unsigned setting (decimal or 0x hex). With DIVISOR_RUN n, value + 0 .. value + n - 1
# are used as divisors, so none of them may be 0 modulo 2^32.
function(vellumir_u32_setting name symbol doc)
  cmake_parse_arguments(ARG "" "DIVISOR_RUN" "" ${ARGN})
  _vellumir_require(${name} "${doc}" given)
  if(NOT given)
    return()
  endif()
  vellumir_u32_parse(number problem note ${name} "${${name}}")
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR "${problem}")
  endif()
  if(NOT note STREQUAL "")
    message(WARNING "${note}")
  endif()
  set(value "${${name}}")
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

# The Triple-DES key that a seed gives: byte i (0..7) is (constant / (seed + i)) mod 255, in unsigned
# 32-bit integer division, exactly as the key builder computes it. Written as eight hex bytes.
function(vellumir_des_key seed constant out)
  set(key "")
  foreach(i RANGE 7)
    math(EXPR byte "(${constant} / (${seed} + ${i})) % 255")
    math(EXPR hex "0x100 + ${byte}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex}" 3 2 hex)
    string(APPEND key "${hex}")
  endforeach()
  string(TOUPPER "${key}" key)
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

# The same key without the low bit of each byte: DES ignores that (parity) bit, so two keys that
# differ only there are one key, and a key whose bytes are all 00 or 01 is the all-zero weak key.
function(_vellumir_des_key_bits seed constant out)
  set(bits "")
  foreach(i RANGE 7)
    math(EXPR byte "((${constant} / (${seed} + ${i})) % 255) & 254")
    list(APPEND bits "${byte}")
  endforeach()
  set(${out} "${bits}" PARENT_SCOPE)
endfunction()

# Sets `out` to why the three seeds and the constant give degenerate Triple-DES keys, or to the
# empty text when they do not. A key of zero bits is a weak key, and two equal keys cancel (keys 1
# and 2, or 2 and 3) or repeat (1 and 3): either way the cipher is weaker than three-key DES and
# every setting that gives it is refused. The seeds must already have passed their divisor check.
function(vellumir_des_key_problem out seed1 seed2 seed3 constant)
  set(problem "")
  foreach(k 1 2 3)
    _vellumir_des_key_bits(${seed${k}} ${constant} bits${k})
    vellumir_des_key(${seed${k}} ${constant} key${k})
  endforeach()
  foreach(k 1 2 3)
    if(bits${k} STREQUAL "0;0;0;0;0;0;0;0")
      string(APPEND problem "key ${k} (${key${k}}) is all zero. ")
    endif()
  endforeach()
  foreach(pair "1;2" "1;3" "2;3")
    list(GET pair 0 a)
    list(GET pair 1 b)
    if(bits${a} STREQUAL bits${b})
      string(APPEND problem "keys ${a} (${key${a}}) and ${b} (${key${b}}) are the same DES key. ")
    endif()
  endforeach()
  string(STRIP "${problem}" problem)
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Refuses, at configure time, settings whose Triple-DES keys are degenerate. The seeds and the
# constant must be given (vellumir_require_settings_given) and have passed their own checks.
function(vellumir_check_des_keys seed1 seed2 seed3 constant)
  vellumir_des_key_problem(problem ${seed1} ${seed2} ${seed3} ${constant})
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR "Build settings VELLUMIR_DES_SEED_1/2/3 = ${seed1}/${seed2}/${seed3} with "
                        "VELLUMIR_DES_CONSTANT = ${constant} give degenerate Triple-DES keys: ${problem} "
                        "Byte i of key k is (constant / (seed k + i)) mod 255; choose seeds and a constant "
                        "that give three different keys, none of them all zero (the low bit of each byte "
                        "does not count).")
  endif()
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

# Sets `out` to the names of the key settings whose values are the presets' published test values
# (the cacheVariables of the "test-settings" preset in `presets_file`), read from the caller's
# variables. Numbers compare by value and hex text without regard to case, so another spelling of a
# test value is still one.
function(vellumir_test_settings_in_use out presets_file)
  file(READ "${presets_file}" json)
  set(test_values "")
  string(JSON count LENGTH "${json}" configurePresets)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON preset_name GET "${json}" configurePresets ${i} name)
    if(preset_name STREQUAL "test-settings")
      string(JSON test_values GET "${json}" configurePresets ${i} cacheVariables)
    endif()
  endforeach()
  if(test_values STREQUAL "")
    message(FATAL_ERROR "${presets_file} has no test-settings preset with cacheVariables.")
  endif()
  set(names "")
  string(JSON count LENGTH "${test_values}")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name MEMBER "${test_values}" ${i})
    string(JSON test_value GET "${test_values}" "${name}")
    set(value "${${name}}")
    set(same FALSE)
    if(name MATCHES "^VELLUMIR_DES_")
      vellumir_u32_parse(number problem note ${name} "${value}")
      vellumir_u32_parse(test_number problem note ${name} "${test_value}")
      if(NOT number STREQUAL "" AND number STREQUAL test_number)
        set(same TRUE)
      endif()
    else()
      string(TOLOWER "${value}" value)
      string(TOLOWER "${test_value}" test_value)
      if(value STREQUAL test_value)
        set(same TRUE)
      endif()
    endif()
    if(same)
      list(APPEND names ${name})
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
