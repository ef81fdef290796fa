# Drops listed sources that are not there yet (with a warning): a file still being
# written must not break everybody's configure.
function(_tavrins_present_sources out name)
  set(present "")
  foreach(src IN LISTS ARGN)
    get_filename_component(abs "${src}" ABSOLUTE)
    if(EXISTS "${abs}" OR src MATCHES "_empty\\.cpp$")
      list(APPEND present "${abs}")
    else()
      message(WARNING "${name}: source ${src} is missing")
    endif()
  endforeach()
  if(NOT present)
    set(present ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${present} "// no sources yet\n")
  endif()
  set(${out} ${present} PARENT_SCOPE)
endfunction()

# tavrins_library(NAME SOURCES... [DEPS ...]) : a static library of ours with warnings.
function(tavrins_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _tavrins_present_sources(present ${name} ${ARG_SOURCES})
  add_library(${name} STATIC ${present})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TAVRINS_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tavrins_executable(NAME SOURCES... [DEPS ...])
function(tavrins_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  _tavrins_present_sources(present ${name} ${ARG_SOURCES})
  add_executable(${name} ${present})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TAVRINS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# tavrins_test(NAME SOURCES... [DEPS ...]) : a GoogleTest binary registered with CTest.
# Tests get a fresh TAVRINS_PREFIX each through the test fixture helpers in tests/support.
function(tavrins_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;LOCK" "SOURCES;DEPS" ${ARGN})
  _tavrins_present_sources(present ${name} ${ARG_SOURCES})
  add_executable(${name} ${present})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${TAVRINS_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavrins_test_support GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(lock "")
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${lock}
               ENVIRONMENT "TAVRINS_BIN_DIR=${CMAKE_BINARY_DIR}/bin;TAVRINS_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# tavrins_glob_library(NAME [DEPS ...]) : a library of every .cpp in the current folder
# (sub-folders included), so several people can add files without editing this list.
# Files named main.cpp and files under testdata/ are left out.
function(tavrins_glob_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(main\\.cpp|testdata/.*)$")
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT srcs)
    # Nothing written yet: keep the target so dependants configure.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${placeholder} "// no sources yet\n")
    set(srcs ${placeholder})
  endif()
  tavrins_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
endfunction()
