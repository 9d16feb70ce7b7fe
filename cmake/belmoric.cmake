# Helpers that give every package the same shape: one library per directory, one test executable
# beside it, warnings as errors on our own code.

function(belmoric_warnings target)
  # GCC 12's inlined std::string copies trip its object-size analyses (restrict, array bounds,
  # string overflow and overread) on code that only appends and copies strings, at -O3 and under
  # ThreadSanitizer's instrumentation: false positives of libstdc++ 12 that would fail builds of
  # otherwise clean code. Its maybe-uninitialized analysis likewise flags the date library's
  # parser when inlined at -O3. They stay visible as warnings. The fuzzing build uses clang, which
  # has none of them to turn off.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-error=array-bounds
                         -Wno-error=stringop-overflow -Wno-error=stringop-overread
                         -Wno-error=maybe-uninitialized>)
endfunction()

# Compiles `target` with the precompiled headers of `pch_target` (below). fmt's usage requirements
# (FMT_SHARED) shape the compiled headers, so every user takes them too: the compiler refuses a
# precompiled header built with other definitions, and with warnings as errors the build stops.
function(belmoric_use_pch target pch_target)
  target_precompile_headers(${target} REUSE_FROM ${pch_target})
  target_link_libraries(${target} PRIVATE fmt::fmt)
endfunction()

# Test sources are mostly GoogleTest and GoogleMock templates, which the optimiser spends most of
# a sanitized build on; the code under test keeps the build's own optimisation level.
set(BELMORIC_TEST_CXX_FLAGS "" CACHE STRING "Extra compile flags for test sources only (e.g. -O0)")

# Each library and test program compiles its sources in batches of eight: the headers (gRPC,
# protobuf, JSON) and the templates they instantiate are parsed and optimised once a batch instead
# of once a file, which takes most of a sanitized build's time. Names private to one source file
# must therefore be unique within its target.
set(BELMORIC_UNITY ON CACHE BOOL "Compile the sources of each library and test program in batches")
set(BELMORIC_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build (0: all in one)")

function(belmoric_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${BELMORIC_UNITY}
                        UNITY_BUILD_BATCH_SIZE ${BELMORIC_UNITY_BATCH_SIZE})
endfunction()

function(belmoric_test_flags target)
  target_compile_options(${target} PRIVATE ${BELMORIC_TEST_CXX_FLAGS})
endfunction()

# belmoric_library(<name> [SOURCES ...] [DEPS ...])
# A library without sources becomes an interface (header-only) library.
function(belmoric_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    belmoric_warnings(${name})
    belmoric_use_pch(${name} belmoric_library_pch)
    belmoric_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# belmoric_test(<name> SOURCES ... [DEPS ...] [TIMEOUT seconds])
# One GoogleTest executable registered as one CTest test; runs from its own source directory.
function(belmoric_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  belmoric_warnings(${name})
  belmoric_test_flags(${name})
  belmoric_unity(${name})
  belmoric_use_pch(${name} belmoric_test_pch)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# belmoric_proto_library(<name> IMPORT_ROOT <dir> PROTOS <files relative to IMPORT_ROOT> [GRPC] [DEPS ...])
# Compiles each schema once, into this one library; the file names registered in the descriptor pool
# are the paths relative to IMPORT_ROOT.
function(belmoric_proto_library name)
  cmake_parse_arguments(ARG "GRPC" "IMPORT_ROOT" "PROTOS;DEPS" ${ARGN})
  set(out_dir ${PROJECT_BINARY_DIR}/proto_gen)
  file(MAKE_DIRECTORY ${out_dir})
  set(sources)
  foreach(proto IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(outputs ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h)
    set(plugin_args)
    if(ARG_GRPC)
      list(APPEND outputs ${out_dir}/${stem}.grpc.pb.cc ${out_dir}/${stem}.grpc.pb.h)
      set(plugin_args --grpc_out=${out_dir} --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND protobuf::protoc --cpp_out=${out_dir} ${plugin_args} -I ${ARG_IMPORT_ROOT}
              ${ARG_IMPORT_ROOT}/${proto}
      DEPENDS ${ARG_IMPORT_ROOT}/${proto}
      COMMENT "protoc ${proto}")
    list(APPEND sources ${out_dir}/${stem}.pb.cc)
    if(ARG_GRPC)
      list(APPEND sources ${out_dir}/${stem}.grpc.pb.cc)
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${out_dir} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${name} PUBLIC gRPC::grpc++)
  endif()
endfunction()

# belmoric_bench(<name> SOURCES ... [DEPS ...])
# A Google Benchmark program run by `make bench`; it prints its figures as ratios against a
# baseline measured in the same run.
function(belmoric_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  belmoric_warnings(${name})
  belmoric_use_pch(${name} belmoric_library_pch)
  # Figures from a sanitized build mean nothing: `make bench` builds them in the release tree, and
  # the sanitized trees skip them unless asked for by name.
  if(BELMORIC_SANITIZE)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# Precompiled headers. Nearly every file includes the standard library, fmt, the JSON library and,
# through the bus envelope, protobuf's message base; every test also GoogleTest. Parsing them again
# in each file took more than half of a clean build, so each set is compiled once: in a target of
# its own with the flags that every library (or every test) has, reused by all of them.
set(belmoric_common_pch_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <google/protobuf/message.h>)

add_library(belmoric_library_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cc)
target_link_libraries(belmoric_library_pch PRIVATE
  fmt::fmt nlohmann_json::nlohmann_json protobuf::libprotobuf)
belmoric_warnings(belmoric_library_pch)
target_precompile_headers(belmoric_library_pch PRIVATE ${belmoric_common_pch_headers})

add_library(belmoric_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cc)
target_link_libraries(belmoric_test_pch PRIVATE
  fmt::fmt nlohmann_json::nlohmann_json protobuf::libprotobuf GTest::gmock GTest::gtest)
belmoric_warnings(belmoric_test_pch)
belmoric_test_flags(belmoric_test_pch)
target_precompile_headers(belmoric_test_pch PRIVATE
  ${belmoric_common_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
