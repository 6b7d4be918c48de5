# Precompiled headers. Every unit of the tree includes the standard
# library, fmt and, through the report records, nlohmann-json: parsing them
# was about half of each unit's compile time. Two headers are built once
# per build directory (one for the libraries, one adding gtest and gmock
# for the tests) and reused by every target, whose flags are the same.
# -Winvalid-pch makes a header GCC cannot use a warning instead of a silent
# slow path. -DKELPOTTER_PCH=OFF builds without them, which is how a unit
# that forgets one of its own includes shows up.
option(KELPOTTER_PCH "Build with precompiled headers" ON)
set(KELPOTTER_PCH_STD
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <cstdint> <cstdlib> <cstring>
  <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <string> <string_view> <thread> <unordered_map> <unordered_set>
  <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
# Extra compile flags for the test executables alone (scripts/test builds
# them at -Og, and at -O0 when sanitized): a test's own code is gtest's macros and fixtures, whose
# optimisation at -O2 cost more than anything else in the build, while the
# libraries under test keep the build's flags. The tests' precompiled
# header takes them too, since GCC refuses a header built at another
# optimisation level.
set(KELPOTTER_TEST_CXX_FLAGS "" CACHE STRING "Extra compile flags for test executables")
separate_arguments(KELPOTTER_TEST_CXX_FLAGS_LIST UNIX_COMMAND "${KELPOTTER_TEST_CXX_FLAGS}")

if(KELPOTTER_PCH)
  # -pthread defines _REENTRANT, and a header built without a macro that a
  # unit defines is unusable: every unit gets it, as most do already.
  add_compile_options(-Winvalid-pch -pthread)
  add_library(ko_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(ko_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(ko_pch PRIVATE ${KELPOTTER_PCH_STD})
  add_library(ko_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(ko_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads GTest::gtest GTest::gmock)
  target_precompile_headers(ko_pch_test PRIVATE ${KELPOTTER_PCH_STD} <gtest/gtest.h> <gmock/gmock.h>)
  target_compile_options(ko_pch_test PRIVATE ${KELPOTTER_TEST_CXX_FLAGS_LIST})
endif()

function(ko_reuse_pch target from)
  if(KELPOTTER_PCH)
    target_precompile_headers(${target} REUSE_FROM ${from})
  endif()
endfunction()

# ko_library(<name> SOURCES ... [DEPS ...])
#   One library per package. DEPS may name only packages of the same or an
#   earlier subsystem: the link graph is the architecture.
function(ko_library name)
  cmake_parse_arguments(KO "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ko_${name} STATIC ${KO_SOURCES})
  target_include_directories(ko_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ko_${name} PUBLIC ${KO_DEPS})
  ko_reuse_pch(ko_${name} ko_pch)
endfunction()

# ko_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#   Tests that need a live database carry the label "db" so that
#   `ctest -L db` runs them alone.
function(ko_test name)
  cmake_parse_arguments(KO "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${KO_SOURCES})
  target_link_libraries(${name} PRIVATE ${KO_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${KELPOTTER_TEST_CXX_FLAGS_LIST})
  ko_reuse_pch(${name} ko_pch_test)
  # No test asks a real update server: the automatic notice is off, and
  # the tests of the update check serve their manifest on loopback.
  set(env "KELP_OTTER_NO_UPDATE_CHECK=1" ${KELPOTTER_SANITIZER_ENV})
  if(KO_LABELS)
    gtest_discover_tests(${name} PROPERTIES LABELS "${KO_LABELS}"
                         ENVIRONMENT "${env}" DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} PROPERTIES ENVIRONMENT "${env}" DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# ko_package(<name> [DEPS ...] [TEST_DEPS ...])
#   The library ko_<name> from every .cpp of the calling folder except tests.
#   Tests beside the code: *_test.cpp form <name>_test; *_db_test.cpp need
#   the live servers of scripts/dbservers and form <name>_db_test, labelled
#   "db".
function(ko_package name)
  cmake_parse_arguments(KO "" "" "DEPS;TEST_DEPS;INCLUDES" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(unit_tests "")
  set(db_tests "")
  foreach(f ${all_sources})
    if(f MATCHES "_db_test\\.cpp$")
      list(APPEND db_tests ${f})
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND unit_tests ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  if(lib_sources)
    ko_library(${name} SOURCES ${lib_sources} DEPS ${KO_DEPS})
    if(KO_INCLUDES)
      target_include_directories(ko_${name} PUBLIC ${KO_INCLUDES})
    endif()
    set(self ko_${name})
  else()
    add_library(ko_${name} INTERFACE)
    target_include_directories(ko_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(ko_${name} INTERFACE ${KO_DEPS})
    if(KO_INCLUDES)
      target_include_directories(ko_${name} INTERFACE ${KO_INCLUDES})
    endif()
    set(self ko_${name})
  endif()
  if(unit_tests)
    ko_test(${name}_test SOURCES ${unit_tests} DEPS ${self} ${KO_TEST_DEPS})
  endif()
  if(db_tests)
    ko_test(${name}_db_test SOURCES ${db_tests} DEPS ${self} ${KO_TEST_DEPS} LABELS db)
  endif()
endfunction()
