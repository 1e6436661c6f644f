# Precompiled headers: the standard library, fmt, (for tests) GoogleTest and (for targets that use
# it) nlohmann/json are parsed once per build instead of once per source file.
#
# Four headers are precompiled, each in a target of its own: for libraries and programs, for test
# executables (which add GoogleTest and GoogleMock), and each of the two again with nlohmann/json.
# portix_precompile_targets(), called once after every directory has been added, makes every C++
# target of the project reuse one of them, so a new library, test or program needs nothing of its
# own.
#
# GCC uses a precompiled header only when the macros its headers test are defined exactly as when
# it was built, and silently falls back to parsing the headers otherwise (-Winvalid-pch, which
# CMake adds, reports it). So every target links portix_pch_flags, which gives all of them the
# same such macros: _REENTRANT (-pthread), _FILE_OFFSET_BITS=64 (hiredis' flags) and FMT_SHARED
# (fmt::fmt). All three are what most targets had anyway; the rest of the flags are the project's
# own.
#
# nlohmann/json goes only into the headers of targets whose sources include it (directly or
# through the project's headers; see portix_sources_include): a precompiled header costs every
# source that includes it the deferred template instantiations of its headers, about a second for
# nlohmann/json, which is as much as parsing it saves. Those headers also declare its parser,
# lexer and serializer instantiated elsewhere (cmake/pch/nlohmann_json_instances.h), so that they
# are compiled once, and their targets link the instances. Headers that only a few sources use
# (yaml-cpp, Boost, gRPC) stay out.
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

# The flags of the tests and their support code. Test code is compiled at -Og, the level GCC
# keeps for code that is run and debugged rather than shipped: it takes a third less time than
# -O2 for the long test functions, with the same warning options. The libraries and programs the
# tests exercise keep the build type's optimisation.
add_library(portix_test_flags INTERFACE)
target_compile_options(portix_test_flags INTERFACE -Og)

# A target `name` of one empty source that builds the precompiled header of `headers` (a list)
# with the shared flags and those of the libraries that follow.
function(portix_add_pch name headers)
  add_library(${name} OBJECT ${PROJECT_BINARY_DIR}/portix_pch.cc)
  target_link_libraries(${name} PRIVATE portix_pch_flags ${ARGN})
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

if(PORTIX_PRECOMPILED_HEADERS)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/portix_pch.cc
    CONTENT "// The source of the targets that build the precompiled headers.\n")
  set(library_headers ${PORTIX_PCH_STANDARD_HEADERS} <fmt/format.h>)
  set(test_headers ${library_headers} <fstream> <thread> <gtest/gtest.h> <gmock/gmock.h>)
  set(json_headers <nlohmann/json.hpp>
    ${PROJECT_SOURCE_DIR}/cmake/pch/nlohmann_json_instances.h)
  set(test_libraries portix_test_flags GTest::gtest GTest::gmock)
  portix_add_pch(portix_pch_library "${library_headers}")
  portix_add_pch(portix_pch_test "${test_headers}" ${test_libraries})
  portix_add_pch(portix_pch_library_json "${library_headers};${json_headers}"
    nlohmann_json::nlohmann_json)
  portix_add_pch(portix_pch_test_json "${test_headers};${json_headers}" ${test_libraries}
    nlohmann_json::nlohmann_json)

  # The nlohmann/json instances that the headers with nlohmann/json declare.
  add_library(portix_pch_json_instances STATIC
    ${PROJECT_SOURCE_DIR}/cmake/pch/nlohmann_json_instances.cc)
  target_include_directories(portix_pch_json_instances PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(portix_pch_json_instances PRIVATE portix_pch_flags
    nlohmann_json::nlohmann_json)
endif()

# Sets `out` to TRUE when `file` includes <`header`>, directly or through the project's headers
# (included as "dir/name.h" from the repository root). Results are kept for the whole configure
# run.
function(portix_file_includes file header out)
  string(MD5 key "${header} ${file}")
  set(key portix_includes_${key})
  get_property(known GLOBAL PROPERTY ${key} SET)
  if(known)
    get_property(result GLOBAL PROPERTY ${key})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  # Marked first, so that headers including each other end.
  set_property(GLOBAL PROPERTY ${key} FALSE)
  set(result FALSE)
  if(EXISTS ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      if(line MATCHES "<${header}>")
        set(result TRUE)
        break()
      elseif(line MATCHES "\"([^\"]+)\"")
        portix_file_includes(${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1} ${header} nested)
        if(nested)
          set(result TRUE)
          break()
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY ${key} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Sets `out` to TRUE when one of the sources of `target` includes <`header`>.
function(portix_sources_include target header out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(result FALSE)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
    portix_file_includes(${source} ${header} found)
    if(found)
      set(result TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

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
# link GoogleTest, the library header for the others, each with nlohmann/json for targets whose
# sources include it.
function(portix_precompile_targets)
  portix_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR target MATCHES "^portix_pch_")
      continue()
    endif()
    target_link_libraries(${target} PRIVATE portix_pch_flags)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if("GTest::gtest" IN_LIST libraries OR "GTest::gmock" IN_LIST libraries)
      target_link_libraries(${target} PRIVATE portix_test_flags)
      set(pch portix_pch_test)
    else()
      set(pch portix_pch_library)
    endif()
    if(NOT PORTIX_PRECOMPILED_HEADERS)
      continue()
    endif()
    portix_sources_include(${target} nlohmann/json.hpp json)
    if(json)
      string(APPEND pch _json)
      target_link_libraries(${target} PRIVATE portix_pch_json_instances)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endforeach()
endfunction()
