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
  if(KO_LABELS)
    gtest_discover_tests(${name} PROPERTIES LABELS "${KO_LABELS}" DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
