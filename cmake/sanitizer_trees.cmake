# Two extra build trees run parts of the engine under other sanitizers; each
# builds only the module libraries its programs link, with its own flags.
#
#   VANTREL_TSAN=ON   (scripts/tsan.sh) the concurrency tests under ThreadSanitizer:
#                     target quenlo_concurrency_tests, programs in <build>/concurrency
#   VANTREL_FUZZ=ON   (scripts/fuzz.sh) the libFuzzer targets (*_fuzz.cpp), with clang:
#                     target quenlo_fuzz_targets, programs in <build>/fuzz
#
# A program names the modules it uses; for fuzzing, files of modules holding
# network code are named one by one as SOURCES instead.
option(VANTREL_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(VANTREL_TSAN)
  add_custom_target(quenlo_concurrency_tests)
endif()

if(VANTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTREL_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  # libstdc++ 12 gates std::expected on the C++20 concepts macro, which clang 16
  # still reports as 201907 although it implements what <expected> needs.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
                      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(quenlo_fuzz_targets)
endif()

# quenlo_sanitized_program(<kind> <file> [USES <module>...] [SOURCES <file>...])
# builds <build>/<kind>/<name> from <file> and joins it to the tree's target.
# Files are relative to engine/src; a fuzz target's name drops "_fuzz".
function(quenlo_sanitized_program kind file)
  cmake_parse_arguments(P "" "" "USES;SOURCES" ${ARGN})
  get_filename_component(name ${file} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  list(TRANSFORM P_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/src/)
  list(TRANSFORM P_USES PREPEND quenlo_)
  set(target ${kind}_${name})
  add_executable(${target} ${CMAKE_CURRENT_SOURCE_DIR}/src/${file} ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${P_USES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${kind})
  if(kind STREQUAL "concurrency")
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
    add_dependencies(quenlo_concurrency_tests ${target})
  else()
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(quenlo_fuzz_targets ${target})
  endif()
endfunction()

# quenlo_concurrency_test(<file> [USES ...] [SOURCES ...]): a test that
# also runs alone under ThreadSanitizer.
function(quenlo_concurrency_test)
  if(VANTREL_TSAN)
    quenlo_sanitized_program(concurrency ${ARGN})
  endif()
endfunction()

# quenlo_fuzz_target(<file> USES ... [SOURCES ...])
function(quenlo_fuzz_target)
  if(VANTREL_FUZZ)
    quenlo_sanitized_program(fuzz ${ARGN})
  endif()
endfunction()
