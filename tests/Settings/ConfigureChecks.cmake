# What a configure of the project says and sets up, seen through scratch configures of the library
# alone (no tests, no build), run as a script:
#   cmake -DDEPS_PREFIX=<dependency prefix> -P ConfigureChecks.cmake
# Every row configures a fresh folder with a build type, settings (the presets' test values, values
# of a real release, or none at all through the release preset) and a dependency prefix whose
# VERSIONS file the row gives, and names what must and must not be said, and whether the DLL is
# stripped after its link. Each row that holds is printed; every scratch folder is removed.

if(NOT DEPS_PREFIX OR NOT EXISTS "${DEPS_PREFIX}/.complete")
  message(FATAL_ERROR "DEPS_PREFIX must name a complete dependency prefix, got '${DEPS_PREFIX}'.")
endif()
get_filename_component(source_dir "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE scratch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(failures 0)

set(test_values
  VELLUMIR_STORE_KEY=76656c6c756d69722d746573742d6f6e6c792d73746f72652d6b65792d333262
  VELLUMIR_STORE_IV=746573742d6f6e6c792d6976 VELLUMIR_STORE_AAD=746573742d6f6e6c792d6161642d3136
  VELLUMIR_DES_SEED_1=0x00007E57 VELLUMIR_DES_SEED_2=0x00017E57 VELLUMIR_DES_SEED_3=0x00027E57
  VELLUMIR_DES_CONSTANT=0x7E57C0DE)
set(release_values
  VELLUMIR_STORE_KEY=0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0
  VELLUMIR_STORE_IV=a1b2c3d4e5f60718293a4b5c VELLUMIR_STORE_AAD=5e6f708192a3b4c5d6e7f8091a2b3c4d
  VELLUMIR_DES_SEED_1=0x00012345 VELLUMIR_DES_SEED_2=0x00054321 VELLUMIR_DES_SEED_3=0x00102030
  VELLUMIR_DES_CONSTANT=0x9E3779B9)
set(all_settings)
foreach(assignment IN LISTS test_values)
  string(REGEX REPLACE "=.*" "" name "${assignment}")
  list(APPEND all_settings ${name})
endforeach()

# The pins, "package version" a line as cmake/deps-revision.txt gives them after the revision.
file(STRINGS "${source_dir}/cmake/deps-revision.txt" revision LIMIT_COUNT 1)
file(STRINGS "${source_dir}/cmake/deps-revision.txt" pins REGEX "^[^ ]+ [^ ]+$")
set(pins_reversed ${pins})
list(REVERSE pins_reversed)
set(pins_other_openssl ${pins})
list(TRANSFORM pins_other_openssl REPLACE "^openssl .*" "openssl 3.0.1-1~deb12u1")
set(pins_without_googletest ${pins})
list(FILTER pins_without_googletest EXCLUDE REGEX "^googletest ")

# A prefix that holds the real one's files under another name, with the VERSIONS lines given.
function(prefix_holding out name)
  set(prefix "${scratch}/prefix-${name}")
  file(GLOB entries RELATIVE "${DEPS_PREFIX}" "${DEPS_PREFIX}/*")
  list(REMOVE_ITEM entries VERSIONS .complete)
  foreach(entry IN LISTS entries)
    file(MAKE_DIRECTORY "${prefix}")
    file(CREATE_LINK "${DEPS_PREFIX}/${entry}" "${prefix}/${entry}" SYMBOLIC)
  endforeach()
  list(JOIN ARGN "\n" versions)
  file(WRITE "${prefix}/VERSIONS" "${versions}\n")
  file(TOUCH "${prefix}/.complete")
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()
prefix_holding(prefix_reversed reversed ${pins_reversed})
prefix_holding(prefix_other_openssl other-openssl ${pins_other_openssl})
prefix_holding(prefix_without_googletest without-googletest ${pins_without_googletest})

function(problem text)
  message(SEND_ERROR "${text}")
  math(EXPR n "${failures} + 1")
  set(failures ${n} PARENT_SCOPE)
endfunction()

# One row. TYPE: the build type; SETTINGS: assignments given with -D, or RELEASE_PRESET for the
# release preset with none of its environment variables set; PREFIX: the dependency prefix (the real
# one by default). FAILS: the configure must fail. TEST_VALUES: the settings the test-values warning
# must name (none: it must not be given). SAY: patterns the output must match, lines joined;
# SILENT: patterns it must not match. STRIPPED: TRUE or FALSE, whether the link strips the DLL.
function(configure_case label)
  cmake_parse_arguments(ARG "FAILS;RELEASE_PRESET" "TYPE;PREFIX;STRIPPED" "SETTINGS;TEST_VALUES;SAY;SILENT" ${ARGN})
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX "${DEPS_PREFIX}")
  endif()
  string(MAKE_C_IDENTIFIER "${label}" folder)
  set(build "${scratch}/${folder}")
  set(wrong "")
  if(ARG_RELEASE_PRESET)
    foreach(name IN LISTS all_settings)
      unset(ENV{${name}})
    endforeach()
    set(command "${CMAKE_COMMAND}" --preset release -B "${build}")
  else()
    set(command "${CMAKE_COMMAND}" -S "${source_dir}" -B "${build}" -G Ninja
        "--toolchain=${source_dir}/cmake/mingw-w64-x86_64.cmake" "-DCMAKE_BUILD_TYPE=${ARG_TYPE}"
        -DVELLUMIR_BUILD_TESTS=OFF)
    foreach(assignment IN LISTS ARG_SETTINGS)
      list(APPEND command "-D${assignment}")
    endforeach()
  endif()
  execute_process(COMMAND ${command} "-DVELLUMIR_DEPS_PREFIX=${ARG_PREFIX}" WORKING_DIRECTORY "${source_dir}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${out} ${err}")
  if(ARG_FAILS AND rc EQUAL 0)
    list(APPEND wrong "configured, expected to fail")
  elseif(NOT ARG_FAILS AND NOT rc EQUAL 0)
    list(APPEND wrong "configure failed (${rc})")
  endif()

  string(REGEX MATCH "Build settings ([A-Z0-9_, ]+) have the presets' published test values: this Vellumir\\.dll is marked as a special build \\(test key material\\) and must never ship\\."
         warning "${said}")
  string(REPLACE ", " ";" named "${CMAKE_MATCH_1}")
  list(SORT named)
  set(expected ${ARG_TEST_VALUES})
  list(SORT expected)
  if(NOT "${named}" STREQUAL "${expected}")
    list(APPEND wrong "the test-values warning named '${named}', expected '${expected}'")
  endif()
  foreach(pattern IN LISTS ARG_SAY)
    if(NOT said MATCHES "${pattern}")
      list(APPEND wrong "said nothing matching '${pattern}'")
    endif()
  endforeach()
  foreach(pattern IN LISTS ARG_SILENT)
    if(said MATCHES "${pattern}")
      list(APPEND wrong "said '${CMAKE_MATCH_0}'")
    endif()
  endforeach()

  if(NOT "${ARG_STRIPPED}" STREQUAL "")
    set(stripped FALSE)
    if(EXISTS "${build}/build.ninja")
      file(READ "${build}/build.ninja" ninja)
      string(FIND "${ninja}" "objcopy --strip-all --add-gnu-debuglink=${build}/library/Vellumir.dll.debug ${build}/library/Vellumir.dll" at)
      if(NOT at EQUAL -1)
        set(stripped TRUE)
      endif()
    endif()
    if(NOT stripped STREQUAL ARG_STRIPPED)
      list(APPEND wrong "the DLL stripped after its link: ${stripped}, expected ${ARG_STRIPPED}")
    endif()
  endif()

  file(REMOVE_RECURSE "${build}")
  if(wrong)
    list(JOIN wrong "; " wrong)
    problem("${label}: ${wrong}\n${err}")
  else()
    message(STATUS "held: ${label}")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

set(deps_warning "The dependency prefix [^ ]+ holds")
configure_case("Debug with the test values: warned, naming all seven, not stripped"
  TYPE Debug SETTINGS ${test_values} TEST_VALUES ${all_settings} STRIPPED FALSE SILENT "${deps_warning}")
list(TRANSFORM release_values REPLACE "^VELLUMIR_STORE_KEY=.*" "VELLUMIR_STORE_KEY=76656C6C756D69722D746573742D6F6E6C792D73746F72652D6B65792D333262"
     OUTPUT_VARIABLE release_with_test_key)
configure_case("Release with only the store key a test value: warned, naming it alone"
  TYPE Release SETTINGS ${release_with_test_key} TEST_VALUES VELLUMIR_STORE_KEY STRIPPED TRUE)
configure_case("Release with a release's values: no warning, stripped"
  TYPE Release SETTINGS ${release_values} STRIPPED TRUE SILENT "Warning")
configure_case("RelWithDebInfo: stripped"
  TYPE RelWithDebInfo SETTINGS ${release_values} STRIPPED TRUE SILENT "Warning")
configure_case("MinSizeRel: stripped"
  TYPE MinSizeRel SETTINGS ${release_values} STRIPPED TRUE SILENT "Warning")

# The warning names every pin after what the prefix holds, in any order.
set(pins_said "")
foreach(pin IN LISTS pins)
  string(REGEX REPLACE "([.+*?^$|()])" "\\\\\\1" pin "${pin}")
  list(APPEND pins_said "; revision ${revision} pins [^(]*${pin}[^(]* \\(cmake/deps-revision\\.txt\\)\\.")
endforeach()
configure_case("a prefix holding the pinned versions in another order: silent"
  TYPE Debug SETTINGS ${release_values} PREFIX "${prefix_reversed}" SILENT "Warning")
configure_case("a prefix holding another openssl: warned, naming what it holds and the pins"
  TYPE Debug SETTINGS ${release_values} PREFIX "${prefix_other_openssl}"
  SAY "The dependency prefix ${prefix_other_openssl} holds [^;]*openssl 3\\.0\\.1-1~deb12u1[^;]*;" ${pins_said})
configure_case("a prefix holding no googletest: warned"
  TYPE Debug SETTINGS ${release_values} PREFIX "${prefix_without_googletest}"
  SAY "The dependency prefix ${prefix_without_googletest} holds [^;]*spdlog [^;]*; revision ${revision} pins")

set(each_missing "")
foreach(name IN LISTS all_settings)
  list(APPEND each_missing "Build setting ${name} is not set: [^.]+\\.( [^.]+\\.)? Give it with -D${name}=\\.\\.\\., or in the environment variable ${name} when configuring with the release preset")
endforeach()
configure_case("the release preset without its settings: one error naming all seven"
  RELEASE_PRESET FAILS SAY ${each_missing} SILENT "CMake Error.*CMake Error")

file(REMOVE_RECURSE "${scratch}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} configure check(s) failed")
endif()
