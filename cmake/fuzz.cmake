# The fuzzing build: clang's libFuzzer drives one program per input format. Every library is
# compiled with coverage instrumentation so that the fuzzer sees the paths our code takes; only the
# fuzzer programs link the libFuzzer driver. Kept out of the normal builds, which use GCC.
option(BELMORIC_FUZZ "Build the libFuzzer programs in fuzz/ (needs clang)" OFF)

if(BELMORIC_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BELMORIC_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzzers)
endif()

# belmoric_fuzzer(<name> SOURCES ... [DEPS ...])
# A libFuzzer program; its seed corpus lives in fuzz/seeds/<name>.
function(belmoric_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  belmoric_warnings(${name})
  add_dependencies(fuzzers ${name})
endfunction()
