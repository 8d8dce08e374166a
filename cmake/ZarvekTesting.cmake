# Real-world test inputs (DMGs, archives, plists, string tables, JSON suites)
# live in the repository: tests/data, listed in tests/data/THIRD_PARTY.md.
set(ZARVEK_TEST_DATA_DIR "${PROJECT_SOURCE_DIR}/tests/data")

# zarvek_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1] [TIMEOUT s]
#                  [RESOURCE_LOCK name])
# One GoogleTest executable; each of its tests becomes one CTest test.
# RESOURCE_LOCK keeps tests that share a machine-wide resource from running
# at the same time ("target-app": copies of com.jmq.qtzarvek are running or
# looked for).
function(zarvek_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
      ZARVEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ZARVEK_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ZARVEK_TEST_DATA_DIR="${ZARVEK_TEST_DATA_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The properties travel as one flat list of names and values: an empty
  # value would vanish and shift every name after it, so only set ones go.
  set(_properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND _properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND _properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES ${_properties})
endfunction()
