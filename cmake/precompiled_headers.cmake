# Precompiled headers: the standard library, fmt and (for tests) GoogleTest are parsed once per
# build instead of once per source file.
#
# Two headers are precompiled, each in a target of its own: one for libraries and programs, one
# for test executables (which add GoogleTest and GoogleMock). portix_precompile_targets(), called
# once after every directory has been added, makes every C++ target of the project reuse one of
# them, so a new library, test or program needs nothing of its own.
#
# GCC uses a precompiled header only when the macros its headers test are defined exactly as when
# it was built, and silently falls back to parsing the headers otherwise (-Winvalid-pch, which
# CMake adds, reports it). So every target links portix_pch_flags, which gives all of them the
# same such macros: _REENTRANT (-pthread), _FILE_OFFSET_BITS=64 (hiredis' flags) and FMT_SHARED
# (fmt::fmt). Both are what most targets had anyway; the rest of the flags are the project's own.
#
# Headers that only some sources use (nlohmann/json, yaml-cpp, Boost, gRPC) stay out: a
# precompiled header costs every source that includes it the deferred template instantiations of
# its headers, about a second for nlohmann/json, which is as much as parsing it saves.
#
# -DPORTIX_PRECOMPILED_HEADERS=OFF builds without them (for checking that every source includes
# what it uses).
option(PORTIX_PRECOMPILED_HEADERS "Precompile the standard library, fmt and GoogleTest headers" ON)

add_library(portix_pch_flags INTERFACE)
target_compile_options(portix_pch_flags INTERFACE -pthread)
target_compile_definitions(portix_pch_flags INTERFACE _FILE_OFFSET_BITS=64)
target_link_libraries(portix_pch_flags INTERFACE fmt::fmt Threads::Threads)

set(PORTIX_PCH_STANDARD_HEADERS
  <algorithm> <any> <array> <atomic> <charconv> <chrono> <concepts> <condition_variable>
  <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <deque> <exception> <expected> <filesystem>
  <functional> <initializer_list> <iterator> <limits> <list> <map> <memory> <mutex> <optional>
  <ostream> <set> <source_location> <span> <sstream> <stdexcept> <string> <string_view>
  <system_error> <tuple> <type_traits> <typeindex> <typeinfo> <unordered_map> <utility>
  <variant> <vector>)

# Each precompiled header is built by a target of one empty source.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/portix_pch.cc
  CONTENT "// The source of the targets that build the precompiled headers.\n")

add_library(portix_pch_library OBJECT ${PROJECT_BINARY_DIR}/portix_pch.cc)
target_link_libraries(portix_pch_library PRIVATE portix_pch_flags)

add_library(portix_pch_test OBJECT ${PROJECT_BINARY_DIR}/portix_pch.cc)
target_link_libraries(portix_pch_test PRIVATE portix_pch_flags GTest::gtest GTest::gmock)

if(PORTIX_PRECOMPILED_HEADERS)
  target_precompile_headers(portix_pch_library PRIVATE
    ${PORTIX_PCH_STANDARD_HEADERS} <fmt/format.h>)
  target_precompile_headers(portix_pch_test PRIVATE
    ${PORTIX_PCH_STANDARD_HEADERS} <fmt/format.h> <fstream> <thread>
    <gtest/gtest.h> <gmock/gmock.h>)
endif()

# The targets defined in `dir` and in the directories below it.
function(portix_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    portix_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every compiled target of the project: the shared flags, and the test header for targets that
# link GoogleTest, the library header for the others.
function(portix_precompile_targets)
  portix_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^portix_pch_")
      continue()
    endif()
    target_link_libraries(${target} PRIVATE portix_pch_flags)
    if(NOT PORTIX_PRECOMPILED_HEADERS)
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if("GTest::gtest" IN_LIST libraries OR "GTest::gmock" IN_LIST libraries)
      target_precompile_headers(${target} REUSE_FROM portix_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM portix_pch_library)
    endif()
  endforeach()
endfunction()
