# tavrins_library(NAME SOURCES... [DEPS ...] [PRIVATE_DEPS ...]) : a static library of ours
# with warnings. Sources are listed one by one; a missing one fails the configure.
function(tavrins_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TAVRINS_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tavrins_executable(NAME SOURCES... [DEPS ...])
function(tavrins_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TAVRINS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# tavrins_test(NAME SOURCES... [DEPS ...]) : a GoogleTest binary registered with CTest.
# Tests get a fresh TAVRINS_PREFIX each through the test fixture helpers in tests/support.
function(tavrins_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${TAVRINS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavrins_test_support GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(TAVRINS_SANITIZE STREQUAL "thread")
    # ThreadSanitizer makes memory-heavy tests (the engine's large downloads) several times slower.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  set(lock "")
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${lock})
  # The environment is set apart: gtest_discover_tests hands PROPERTIES on as a flat list, so
  # a list value (ENVIRONMENT) would keep only its first entry. This file runs in ctest after
  # the discovered tests are added and names them all through <name>_TESTS.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${env_file} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${TAVRINS_TEST_ENVIRONMENT}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()

# What every test (and every program a test starts) finds in its environment.
set(TAVRINS_TEST_ENVIRONMENT
  TAVRINS_BIN_DIR=${CMAKE_BINARY_DIR}/bin
  TAVRINS_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  # The desktop entries installs write stay in the build folder, off the user's desktop.
  XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-home/share
  XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-home/config
  XDG_DESKTOP_DIR=${CMAKE_BINARY_DIR}/test-home/Desktop)
if(TAVRINS_SANITIZE STREQUAL "thread")
  # Also without scripts/test: the suppressions reach the tests and the programs they start,
  # whose reports otherwise end them with TSan's exit code 66.
  list(APPEND TAVRINS_TEST_ENVIRONMENT
    TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/tsan.supp:second_deadlock_stack=1:history_size=4)
endif()
