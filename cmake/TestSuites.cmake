# Registers a GoogleTest executable with CTest as one test per GoogleTest suite, each running its
# suite's cases in one process (`--gtest_filter=Suite.*`), named <prefix>.<Suite>.
#
# A case that must start in a fresh process (it checks what the process does the first time) is
# named in TEST_OWN_PROCESS as Suite.Case: it becomes the test <prefix>.<Suite>.<Case>, running
# that case alone, and its suite's process leaves it out. Such a test fails if its case skips, and
# the listing fails if it names no case of the executable, so a renamed case is not lost quietly.
#
# Run after the executable is built (a POST_BUILD step of velmora_test in tests/CMakeLists.txt):
#   cmake -D TEST_EXECUTABLE=... -D TEST_PREFIX=... -D TEST_LABELS=a|b
#         -D TEST_WORKING_DIR=... -D CTEST_FILE=... [-D TEST_OWN_PROCESS=S.c|T.d] -P TestSuites.cmake
# It lists the executable's tests and writes CTEST_FILE, which the test folder's CTest file
# includes. A case of a suite is then a line of that suite's output; scripts/test.sh reports
# each case's time from the log CTest keeps.
#
# One process per suite rather than per case: a sanitizer process costs about a quarter of a
# processor-second before its first test, and the suites hold over a thousand cases.

cmake_minimum_required(VERSION 3.20)

foreach(var TEST_EXECUTABLE TEST_PREFIX TEST_WORKING_DIR CTEST_FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "TestSuites.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR
    "Listing the tests of ${TEST_EXECUTABLE} failed (${listed}):\n${listing}\n${listing_errors}")
endif()

# The listing names a suite on a line of its own ("Suite." or "Prefix/Suite.", perhaps followed
# by "  # TypeParam = ...") and each of its cases on an indented line below it.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(cases 0)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set("cases_of_${suite}" "")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)")
    math(EXPR cases "${cases} + 1")
    list(APPEND "cases_of_${suite}" "${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "" AND NOT line MATCHES "^Running main\\(\\) from ")
    # Anything else but GoogleTest's own greeting is output of the executable's own, which a
    # listing must not hold: it could be taken for a suite.
    message(FATAL_ERROR "Unexpected line in the test listing of ${TEST_EXECUTABLE}: ${line}")
  endif()
endforeach()
if(suites STREQUAL "")
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no tests")
endif()

string(REPLACE "|" ";" labels "${TEST_LABELS}")
set(script "# Written by TestSuites.cmake: ${cases} cases of ${TEST_EXECUTABLE}\n")

# Appends to the script a test that runs the executable with a GoogleTest filter; `extra` holds
# further property lines.
function(add_suite_test name filter extra)
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES\n"
    "  WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]\n"
    "${extra}"
    "  LABELS [==[${labels}]==])\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

# The cases that run alone, each checked against the listing.
set(own "")
if(DEFINED TEST_OWN_PROCESS AND NOT TEST_OWN_PROCESS STREQUAL "")
  string(REPLACE "|" ";" own "${TEST_OWN_PROCESS}")
endif()
foreach(full IN LISTS own)
  if(NOT full MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.([A-Za-z0-9_/]+)$")
    message(FATAL_ERROR "TEST_OWN_PROCESS of ${TEST_EXECUTABLE}: '${full}' is not Suite.Case")
  endif()
  set(own_suite "${CMAKE_MATCH_1}")
  set(own_case "${CMAKE_MATCH_2}")
  if(NOT own_suite IN_LIST suites OR NOT own_case IN_LIST "cases_of_${own_suite}")
    message(FATAL_ERROR "TEST_OWN_PROCESS of ${TEST_EXECUTABLE}: no case ${full} in its listing")
  endif()
  list(APPEND "own_of_${own_suite}" "${full}")
  # A case run alone is there to be run: its skipping fails it.
  add_suite_test("${TEST_PREFIX}.${full}" "${full}"
    "  FAIL_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]\n")
endforeach()

foreach(suite IN LISTS suites)
  set(filter "${suite}.*")
  if(DEFINED "own_of_${suite}")
    list(LENGTH "own_of_${suite}" alone)
    list(LENGTH "cases_of_${suite}" all)
    if(alone EQUAL all)
      continue()
    endif()
    list(JOIN "own_of_${suite}" ":" left_out)
    string(APPEND filter "-${left_out}")
  endif()
  add_suite_test("${TEST_PREFIX}.${suite}" "${filter}" "")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
