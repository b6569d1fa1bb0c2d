# The configure-time checks of the key settings' form, run as a script: cmake -P BuildSettingsTests.cmake
# Every row gives a value and what the check must say of it (a pattern of its message, or nothing
# for values it accepts); each row that holds is printed.

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/Settings.cmake")

# Sets `out` to what is wrong with `actual` against `pattern` (empty: nothing must be said), or to
# the empty text when it holds.
function(mismatch out label actual pattern)
  set(wrong "")
  if(pattern STREQUAL "" AND NOT actual STREQUAL "")
    set(wrong "${label}: says '${actual}', expected nothing")
  elseif(NOT pattern STREQUAL "" AND NOT actual MATCHES "${pattern}")
    set(wrong "${label}: says '${actual}', expected a text matching '${pattern}'")
  endif()
  set(${out} "${wrong}" PARENT_SCOPE)
endfunction()

function(report label)
  if(ARGN)
    foreach(wrong IN LISTS ARGN)
      message(SEND_ERROR "${wrong}")
    endforeach()
  else()
    message(STATUS "held: ${label}")
  endif()
endfunction()

function(hex_case label value digits pattern)
  vellumir_hex_problem(problem VELLUMIR_STORE_KEY "${value}" ${digits})
  mismatch(wrong "hex ${label}" "${problem}" "${pattern}")
  report("hex ${label}" ${wrong})
endfunction()

set(key "76656c6c756d69722d746573742d6f6e6c792d73746f72652d6b65792d333262")
string(SUBSTRING "${key}" 0 16 head)
string(SUBSTRING "${key}" 17 -1 tail)
hex_case("64 digits, lower case" "${key}" 64 "")
hex_case("64 digits, upper case" "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF" 64 "")
hex_case("a 'g' at position 17 of 64" "${head}g${tail}" 64
  "^Build setting VELLUMIR_STORE_KEY must be exactly 64 hex digits: character 17 of 64 is 'g', which is not a hex digit \\(0-9, a-f, A-F\\)\\.$")
hex_case("a blank at position 1" " ${tail}" 64 "character 1 of 48 is ' ', which is not a hex digit")
hex_case("a 0x in front" "0x${key}" 64 "character 2 of 66 is 'x'")
hex_case("one digit short" "${head}${tail}" 64 "^Build setting VELLUMIR_STORE_KEY must be exactly 64 hex digits, got 63\\.$")
hex_case("one digit over" "${key}0" 64 "exactly 64 hex digits, got 65\\.$")

function(u32_case label value want_number problem_pattern note_pattern)
  vellumir_u32_parse(number problem note VELLUMIR_DES_SEED_1 "${value}")
  set(wrong "")
  if(NOT "${number}" STREQUAL "${want_number}")
    set(wrong "u32 ${label}: read as '${number}', expected '${want_number}'")
  endif()
  mismatch(wrong_problem "u32 ${label}: refusal" "${problem}" "${problem_pattern}")
  mismatch(wrong_note "u32 ${label}: note" "${note}" "${note_pattern}")
  report("u32 ${label} (read as '${number}')" ${wrong} ${wrong_problem} ${wrong_note})
endfunction()

set(too_big "^Build setting VELLUMIR_DES_SEED_1 = .* does not fit 32 bits: the largest value is 4294967295 \\(0xFFFFFFFF\\)\\.$")
u32_case("decimal" "32343" 32343 "" "")
u32_case("hex" "0x00007E57" 32343 "" "")
u32_case("largest decimal" "4294967295" 4294967295 "" "")
u32_case("largest hex, leading zeros" "0X00000000FFFFFFFF" 4294967295 "" "")
u32_case("zero" "0" 0 "" "")
u32_case("2^32" "4294967296" "" "${too_big}" "")
u32_case("twenty nines" "99999999999999999999" "" "${too_big}" "")
u32_case("nine hex digits" "0x100000000" "" "${too_big}" "")
u32_case("leading 0: decimal, not octal" "0777" 777 ""
  "^Build setting VELLUMIR_DES_SEED_1 = 0777 is read as the decimal number 777: a leading 0 does not make it octal")
u32_case("negative" "-1" "" "must be a 32-bit unsigned number, decimal or hex after 0x, got '-1'\\.$" "")
u32_case("hex without digits" "0x" "" "got '0x'" "")
u32_case("trailing blank" "12 " "" "got '12 '" "")

# Which settings carry the presets' published test values: each row sets some of them to other
# values or other spellings and names the settings that must still count as test values.
set(presets "${CMAKE_CURRENT_LIST_DIR}/../../CMakePresets.json")
set(all_settings VELLUMIR_STORE_KEY VELLUMIR_STORE_IV VELLUMIR_STORE_AAD VELLUMIR_DES_SEED_1 VELLUMIR_DES_SEED_2
                 VELLUMIR_DES_SEED_3 VELLUMIR_DES_CONSTANT)
function(test_values_case label expected)
  set(VELLUMIR_STORE_KEY "76656c6c756d69722d746573742d6f6e6c792d73746f72652d6b65792d333262")
  set(VELLUMIR_STORE_IV "746573742d6f6e6c792d6976")
  set(VELLUMIR_STORE_AAD "746573742d6f6e6c792d6161642d3136")
  set(VELLUMIR_DES_SEED_1 "0x00007E57")
  set(VELLUMIR_DES_SEED_2 "0x00017E57")
  set(VELLUMIR_DES_SEED_3 "0x00027E57")
  set(VELLUMIR_DES_CONSTANT "0x7E57C0DE")
  foreach(assignment IN LISTS ARGN)
    string(REGEX REPLACE "=.*" "" name "${assignment}")
    string(REGEX REPLACE "^[^=]*=" "" value "${assignment}")
    set(${name} "${value}")
  endforeach()
  vellumir_test_settings_in_use(names "${presets}")
  list(SORT names)
  list(SORT expected)
  list(JOIN names ", " names)
  list(JOIN expected ", " expected)
  set(wrong "")
  if(NOT names STREQUAL expected)
    set(wrong "test values ${label}: found '${names}', expected '${expected}'")
  endif()
  report("test values ${label}: '${names}'" ${wrong})
endfunction()

set(other_key "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0")
test_values_case("all seven as the presets give them" "${all_settings}")
test_values_case("other spellings: upper-case hex, decimal and unpadded numbers" "${all_settings}"
  "VELLUMIR_STORE_KEY=76656C6C756D69722D746573742D6F6E6C792D73746F72652D6B65792D333262"
  "VELLUMIR_DES_SEED_1=32343" "VELLUMIR_DES_SEED_2=0x17e57" "VELLUMIR_DES_CONSTANT=2119680222")
test_values_case("only the Triple-DES constant left" "VELLUMIR_DES_CONSTANT"
  "VELLUMIR_STORE_KEY=${other_key}" "VELLUMIR_STORE_IV=0102030405060708090a0b0c"
  "VELLUMIR_STORE_AAD=0102030405060708090a0b0c0d0e0f10" "VELLUMIR_DES_SEED_1=0x10000" "VELLUMIR_DES_SEED_2=0x20000"
  "VELLUMIR_DES_SEED_3=0x30000")
test_values_case("only the store key left" "VELLUMIR_STORE_KEY"
  "VELLUMIR_STORE_IV=0102030405060708090a0b0c" "VELLUMIR_STORE_AAD=0102030405060708090a0b0c0d0e0f10"
  "VELLUMIR_DES_SEED_1=0x10000" "VELLUMIR_DES_SEED_2=0x20000" "VELLUMIR_DES_SEED_3=0x30000"
  "VELLUMIR_DES_CONSTANT=0x12345678")
test_values_case("none left" ""
  "VELLUMIR_STORE_KEY=${other_key}" "VELLUMIR_STORE_IV=0102030405060708090a0b0c"
  "VELLUMIR_STORE_AAD=0102030405060708090a0b0c0d0e0f10" "VELLUMIR_DES_SEED_1=0x10000" "VELLUMIR_DES_SEED_2=0x20000"
  "VELLUMIR_DES_SEED_3=0x30000" "VELLUMIR_DES_CONSTANT=0x12345678")
