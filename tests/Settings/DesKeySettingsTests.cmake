# The configure-time check of the Triple-DES settings, run as a script: cmake -P DesKeySettingsTests.cmake
# Every row gives seeds and a constant and what the check must say of them (a pattern of the reason,
# or nothing for settings it accepts); the key texts pin the builder's formula worked out by hand.
# Each row that holds is printed with what it showed.

include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/Settings.cmake")

function(expect_keys label seed constant expected)
  vellumir_des_key(${seed} ${constant} key)
  if(NOT key STREQUAL expected)
    message(SEND_ERROR "${label}: key of seed ${seed} is ${key}, expected ${expected}")
  else()
    message(STATUS "held: ${label}: seed ${seed} with constant ${constant} gives key ${key}")
  endif()
endfunction()

function(expect_problem label seed1 seed2 seed3 constant pattern)
  vellumir_des_key_problem(problem ${seed1} ${seed2} ${seed3} ${constant})
  if(pattern STREQUAL "")
    if(NOT problem STREQUAL "")
      message(SEND_ERROR "${label}: refused (${problem}), expected to be accepted")
    else()
      message(STATUS "held: ${label}: accepted")
    endif()
  elseif(NOT problem MATCHES "${pattern}")
    message(SEND_ERROR "${label}: the check says '${problem}', expected a reason matching '${pattern}'")
  else()
    message(STATUS "held: ${label}: refused, ${problem}")
  endif()
endfunction()

# The test presets' settings: three different keys, none of them zero.
expect_keys("test key 1" 0x00007E57 0x7E57C0DE "0200FDFBF9F7F5F3")
expect_keys("test key 2" 0x00017E57 0x7E57C0DE "ECEBEBEBEBEBEAEA")
expect_keys("test key 3" 0x00027E57 0x7E57C0DE "DDDDDCDCDCDCDCDC")
expect_keys("all-zero key" 1000 5 "0000000000000000")
expect_keys("odd-parity zero key" 3000000000 4294967295 "0101010101010101")

expect_problem("test presets" 0x00007E57 0x00017E57 0x00027E57 0x7E57C0DE "")
expect_problem("small constant" 1000 2000 3000 5
  "^key 1 \\(0000000000000000\\) is all zero\\. key 2 \\(0000000000000000\\) is all zero\\. key 3 .* is all zero\\. keys 1 .* and 2 .* are the same DES key\\. keys 1 .* and 3 .* keys 2 .* and 3 .*$")
expect_problem("zero bits in odd parity" 3000000000 0x00017E57 0x00027E57 4294967295
  "^key 1 \\(0101010101010101\\) is all zero\\.$")
expect_problem("keys 1 and 2 alike" 2000000000 2000000050 0x00027E57 4294967295
  "^keys 1 \\(0202020202020202\\) and 2 \\(0202020202020202\\) are the same DES key\\.$")
expect_problem("keys 1 and 3 alike" 2000000000 0x00017E57 2000000050 4294967295
  "^keys 1 \\(0202020202020202\\) and 3 \\(0202020202020202\\) are the same DES key\\.$")
expect_problem("keys differing in parity bits only" 0x00017E57 2000000000 1400000000 4294967295
  "^keys 2 \\(0202020202020202\\) and 3 \\(0303030303030303\\) are the same DES key\\.$")
expect_problem("different seeds, different keys" 0x00027E57 0x00017E57 2000000000 4294967295 "")
