set(ZARVEK_FIXTURES_DIR "${PROJECT_SOURCE_DIR}/../shared/fixtures" CACHE PATH
    "Real-world test inputs (DMGs, archives, plists, string tables, JSON suites)")

# zarvek_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1] [TIMEOUT s])
# One GoogleTest executable; each of its tests becomes one CTest test.
function(zarvek_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
      ZARVEK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ZARVEK_BINARY_DIR="${PROJECT_BINARY_DIR}"
      ZARVEK_FIXTURES_DIR="${ZARVEK_FIXTURES_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
