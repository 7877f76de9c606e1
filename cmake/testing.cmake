# Declaring tests: tov_test, and the compilers of what the tests build
# themselves. Included by the top-level CMakeLists.txt when the tests are
# built (tests/ and fuzz/ declare their tests with it).
include(GoogleTest)

# The compilers of what the tests configure or build themselves (client
# projects, consumers of the installed libraries, the project itself): clang,
# whose links load no linker plugin. The project's own when it is clang.
if(CMAKE_C_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(TOV_TEST_CC "${CMAKE_C_COMPILER}")
  set(TOV_TEST_CXX "${CMAKE_CXX_COMPILER}")
else()
  find_program(TOV_TEST_CC NAMES clang clang-14 DOC "C compiler of what the tests build themselves")
  find_program(TOV_TEST_CXX NAMES clang++ clang++-14 DOC "C++ compiler of what the tests build themselves")
  if(NOT TOV_TEST_CC OR NOT TOV_TEST_CXX)
    message(WARNING "clang is missing: the tests build their own projects with ${CMAKE_CXX_COMPILER}, "
                    "whose links may load a linker plugin")
    set(TOV_TEST_CC "${CMAKE_C_COMPILER}")
    set(TOV_TEST_CXX "${CMAKE_CXX_COMPILER}")
  endif()
endif()

# tov_test(NAME LABELS label... [TIMEOUT seconds]
#          [SOURCES file...] [LIBRARIES library...] [TREE] [SLOW case...]
#          [COMMAND command...] [ENVIRONMENT VAR=value...]
#          [PROPERTIES property value...] [INTERRUPTED])
# declares a test; every test of the project is declared through it.
# - Without COMMAND: the GoogleTest program NAME from SOURCES (default
#   NAME.cpp), linked with LIBRARIES and the test utilities (tov_test_util);
#   with TREE also with the wrappers' installed tree for end-to-end runs
#   (tov_test_tree_util, tests/common/wrapper_tree.h). Each case becomes a
#   test with LABELS, except the cases named in SLOW (Suite.Case, GoogleTest
#   filter patterns), labelled `slow` instead.
# - With COMMAND: the one test NAME that runs the command, with CC and CXX
#   set to the tests' compilers (TOV_TEST_CC, TOV_TEST_CXX), so that what it
#   configures or builds itself is built with them.
# - INTERRUPTED: every case but the slow ones is also run as
#   "interrupted:Suite.Case" with TOV_TEST_INTERRUPT_MS=1, under a SIGALRM
#   every millisecond whose handler has no SA_RESTART (the test registers
#   tov::test::interruption_environment, tests/common/process_util.h).
# TIMEOUT (default 120 seconds) ends a test that hangs: a lost signal or a
# missing end of file shows as a failure, not as a stuck run. ENVIRONMENT
# adds variables to the test's environment; PROPERTIES are further test
# properties (FIXTURES_REQUIRED, SKIP_RETURN_CODE, ...).
function(tov_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TREE;INTERRUPTED" "TIMEOUT"
                        "LABELS;SOURCES;LIBRARIES;SLOW;COMMAND;ENVIRONMENT;PROPERTIES")
  if(NOT arg_LABELS)
    message(FATAL_ERROR "tov_test(${name}): LABELS is required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tov_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(arg_COMMAND)
    add_test(NAME ${name} COMMAND ${arg_COMMAND})
    set(_environment "CC=${TOV_TEST_CC}" "CXX=${TOV_TEST_CXX}" ${arg_ENVIRONMENT})
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}" TIMEOUT ${arg_TIMEOUT}
      ENVIRONMENT "${_environment}" ${arg_PROPERTIES})
    return()
  endif()

  if(NOT arg_SOURCES)
    set(arg_SOURCES ${name}.cpp)
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} tov_test_util tov_test_settings)
  if(arg_TREE)
    target_link_libraries(${name} PRIVATE tov_test_tree_util)
  endif()
  # The labels of the discovered cases are one value, passed on as a list.
  string(REPLACE ";" "\\;" _labels "${arg_LABELS}")
  set(_case_properties TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES})
  set(_interrupted_properties ${_case_properties})
  if(arg_ENVIRONMENT)
    string(REPLACE ";" "\\;" _environment "${arg_ENVIRONMENT}")
    list(APPEND _case_properties ENVIRONMENT "${_environment}")
  endif()
  set(_environment ${arg_ENVIRONMENT} TOV_TEST_INTERRUPT_MS=1)
  string(REPLACE ";" "\\;" _environment "${_environment}")
  list(APPEND _interrupted_properties ENVIRONMENT "${_environment}")
  # Listing the cases starts the program, which is slow under the sanitizers.
  if(arg_INTERRUPTED)
    set(_not_slow "")
    if(arg_SLOW)
      list(JOIN arg_SLOW ":" _slow)
      set(_not_slow TEST_FILTER "-${_slow}")
    endif()
    gtest_discover_tests(${name} ${_not_slow} TEST_PREFIX "interrupted:" DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${_labels}" ${_interrupted_properties})
  endif()
  if(arg_SLOW)
    list(JOIN arg_SLOW ":" _slow)
    gtest_discover_tests(${name} TEST_FILTER "-${_slow}" DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${_labels}" ${_case_properties})
    gtest_discover_tests(${name} TEST_FILTER "${_slow}" DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS slow ${_case_properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_labels}" ${_case_properties})
  endif()
endfunction()
