# BUILD_TESTING (CTest's switch, on by default) builds the tests, benchmarks and their fixtures;
# scripts/run.sh turns it off, so that building the program needs none of the test packages.
include(CTest)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# tindrelow_test(name LABELS a;b SOURCES ... DEPS ... [ENV K=V ...] [TIMEOUT s] [SERIAL])
# One GoogleTest executable; every test in it carries the given CTest labels. SERIAL runs its
# tests alone: they judge real-time audio or what the screen shows, which a full machine skews.
function(tindrelow_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "LABELS;SOURCES;DEPS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TINDRELOW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TINDRELOW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  tindrelow_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  # Labels and environment are lists, which discovery would flatten into separate property
  # arguments ("a;b" becoming label a and a stray property b): they are set on the discovered
  # tests by a file that CTest reads after the discovered list.
  set(extra ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  set(props "LABELS [==[${T_LABELS}]==]")
  if(T_ENV)
    string(APPEND props " ENVIRONMENT [==[${T_ENV}]==]")
  endif()
  # Tests under the one shared X server share its keyboard, grabs, focus and clipboard: typed
  # keys of one would land in another's window. They take turns.
  if("display" IN_LIST T_LABELS)
    string(APPEND props " RESOURCE_LOCK x_display")
  endif()
  if(T_SERIAL)
    string(APPEND props " RUN_SERIAL TRUE")
  endif()
  file(WRITE ${extra} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${extra})
endfunction()

# tindrelow_fuzz_target(name SOURCES ... DEPS ... [DEFINES ...] [DICT file])
# A libFuzzer executable, made only with -DTINDRELOW_FUZZ=ON (clang). scripts/fuzz.sh builds the
# target fuzz_all and runs every target listed in fuzz_targets.txt for a fixed time.
if(TINDRELOW_FUZZ)
  add_custom_target(fuzz_all)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
endif()
function(tindrelow_fuzz_target name)
  if(NOT TINDRELOW_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "DICT" "SOURCES;DEPS;DEFINES" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_DEPS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ${F_DEFINES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${CMAKE_CURRENT_BINARY_DIR}/${name} ${F_DICT}\n")
endfunction()
