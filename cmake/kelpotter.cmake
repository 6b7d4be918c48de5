# ko_library(<name> SOURCES ... [DEPS ...])
#   One library per package. DEPS may name only packages of the same or an
#   earlier subsystem: the link graph is the architecture.
function(ko_library name)
  cmake_parse_arguments(KO "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ko_${name} STATIC ${KO_SOURCES})
  target_include_directories(ko_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ko_${name} PUBLIC ${KO_DEPS})
endfunction()

# ko_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#   Tests that need a live database carry the label "db" so that
#   `ctest -L db` runs them alone.
function(ko_test name)
  cmake_parse_arguments(KO "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${KO_SOURCES})
  target_link_libraries(${name} PRIVATE ${KO_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # No test asks a real update server: the automatic notice is off, and
  # the tests of the update check serve their manifest on loopback.
  if(KO_LABELS)
    gtest_discover_tests(${name} PROPERTIES LABELS "${KO_LABELS}"
                         ENVIRONMENT "KELP_OTTER_NO_UPDATE_CHECK=1" DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} PROPERTIES ENVIRONMENT "KELP_OTTER_NO_UPDATE_CHECK=1"
                         DISCOVERY_TIMEOUT 60)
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
