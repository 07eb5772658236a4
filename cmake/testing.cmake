# tovask_test(<name> SOURCES ... LIBS ... [TIMEOUT s] [SHARDS n]): one GoogleTest program,
# run under Wine by CTest; with SHARDS, as n CTest entries that each run a share of its
# tests (GoogleTest's sharding), so that slow programs run side by side.
function(tovask_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  tovask_add_test(${name} ${name} TIMEOUT ${T_TIMEOUT} SHARDS "${T_SHARDS}")
endfunction()

# tovask_add_test(<test name> <program> [TIMEOUT s] [SHARDS n] [ENVIRONMENT var=value...]):
# CTest entries that run a GoogleTest program of the build.
function(tovask_add_test test program)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${test} COMMAND ${program} --gtest_color=no)
    set_tests_properties(${test} PROPERTIES TIMEOUT ${T_TIMEOUT})
    if(T_ENVIRONMENT)
      set_tests_properties(${test} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${test}_${i} COMMAND ${program} --gtest_color=no)
    set_tests_properties(${test}_${i} PROPERTIES TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i};${T_ENVIRONMENT}")
  endforeach()
endfunction()
