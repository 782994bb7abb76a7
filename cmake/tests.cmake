# Test sources live beside the code they test:
#   *_test.cpp   unit tests      (CTest label "unit")
#   *_itest.cpp  integration     (CTest label "integration": sockets, processes, real clients)
#   *_fuzz.cpp   libFuzzer targets, built only in the clang tree of scripts/fuzz.sh (VANTREL_FUZZ)
#
# vantrel_collect_sources(<out> <dir>) globs the library sources of <dir>, leaving the
# tests and fuzz targets out.
function(vantrel_collect_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "(_test|_itest|_fuzz)\\.cpp$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# vantrel_add_test_binaries(<prefix> <dir> <libs...>) builds <prefix>_tests from the unit
# tests of <dir> and <prefix>_itests from its integration tests, and registers both.
set(VANTREL_TEST_SHARDS 4 CACHE STRING "Shards per test binary")

function(vantrel_add_test_binaries prefix dir)
  if(NOT VANTREL_TESTS)
    return()
  endif()
  foreach(kind unit integration)
    if(kind STREQUAL "unit")
      set(pattern "*_test.cpp")
      set(name ${prefix}_tests)
    else()
      set(pattern "*_itest.cpp")
      set(name ${prefix}_itests)
    endif()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/${pattern}")
    if(srcs)
      add_executable(${name} ${srcs})
      target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
      if(kind STREQUAL "integration")
        # The integration tests are the heaviest files, and the build reaches them
        # last: smaller batches keep one of them from being a long step at its end.
        set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 4)
      endif()
      # One process runs many tests: starting a sanitized binary once per test costs far
      # more than the tests themselves. Shards keep ctest -j busy on every core.
      math(EXPR last "${VANTREL_TEST_SHARDS} - 1")
      foreach(shard RANGE ${last})
        add_test(NAME ${name}.${shard} COMMAND ${name} --gtest_brief=1)
        set_tests_properties(${name}.${shard} PROPERTIES
          LABELS ${kind}
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${VANTREL_TEST_SHARDS};GTEST_SHARD_INDEX=${shard};VANTREL_BINARY_DIR=${CMAKE_BINARY_DIR};VANTREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
      endforeach()
    endif()
  endforeach()
endfunction()
