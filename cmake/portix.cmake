# Helpers for package libraries and their tests. File lists are explicit (no globs).
#
#   portix_library(NAME pkg_logger SRCS logger.cc ... DEPS pkg_base fmt::fmt)
#     A library without SRCS is an INTERFACE (header-only) library. Headers are included from the
#     repository root ("pkg/logger/logger.h"), generated headers from the build root.
#
#   portix_test(NAME pkg_logger_test SRCS logger_test.cc DEPS pkg_logger [LABELS db] [MAIN own])
#     One executable and one CTest test. Tests that need MariaDB or Redis take LABELS db and read
#     the servers from the environment exported by scripts/test (build/test-services.env).
#     PORTIX_SOURCE_DIR and PORTIX_BINARY_DIR are defined for every test.
#
#   portix_compile_alone(server.cc ...)
#     Keeps sources of this directory out of the unity sources (see CMakeLists.txt).
function(portix_library)
  cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
  if(ARG_SRCS)
    add_library(${ARG_NAME} STATIC ${ARG_SRCS})
    target_include_directories(${ARG_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(portix_test)
  cmake_parse_arguments(ARG "" "NAME;MAIN;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SRCS})
  target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  if(ARG_MAIN STREQUAL "own")
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  target_compile_definitions(${ARG_NAME} PRIVATE
    PORTIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PORTIX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# A source that completes a class declared in its header with members of file-local types (types
# in an anonymous namespace) compiles alone: included from a unity source, GCC would take it for a
# header and warn (-Wsubobject-linkage).
function(portix_compile_alone)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
