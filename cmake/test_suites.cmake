# Registers the suites of a GoogleTest binary with CTest, one CTest test per suite, when CTest
# runs: a test process pays its start (loading the shared libraries, the test registry, the
# fixtures' process-wide set-up) once for a whole suite instead of once per case.
#
# Run in CTest's script mode through the include file that quelmo_add_test writes: lists the
# binary's cases (--gtest_list_tests) and writes `OUTPUT`, a file of add_test calls that the
# include file then includes. A test is named <prefix>/<suite> (the prefix names the binary, so
# two binaries may hold suites of one name) and runs `<binary> --gtest_filter=<suite>.*`. One case
# runs alone with the binary itself: `<binary> --gtest_filter=<suite>.<case>`. A suite whose cases
# all skip passes (GoogleTest ends it with status 0); its output lists the skipped cases.
#
# quelmo_write_suite_tests(EXECUTABLE path PREFIX text WORKING_DIRECTORY dir OUTPUT file
#                          TIMEOUT seconds [COST seconds])
function(quelmo_write_suite_tests)
  cmake_parse_arguments(ARG "" "EXECUTABLE;PREFIX;WORKING_DIRECTORY;OUTPUT;TIMEOUT;COST" "" ${ARGN})
  execute_process(
    COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
    TIMEOUT ${ARG_TIMEOUT}
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    # Write nothing, so that the next run lists again; this run reports the failure.
    file(REMOVE "${ARG_OUTPUT}")
    message(FATAL_ERROR
      "Listing the tests of ${ARG_EXECUTABLE} failed (${status}):\n${listing}\n${listing_errors}")
  endif()

  # A suite's line starts at the margin and ends its name with a dot, maybe followed by a comment
  # (typed suites: "  # TypeParam = ..."); the cases are indented below it. Other lines at the
  # margin (what gtest_main prints first) have no such dot.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #.]+)\\.( |$)")
      list(APPEND suites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)

  set(content "# Written by test_suites.cmake from the listing of ${ARG_EXECUTABLE}.\n")
  foreach(suite IN LISTS suites)
    set(test "${ARG_PREFIX}/${suite}")
    string(APPEND content
      "add_test([==[${test}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES"
      " WORKING_DIRECTORY [==[${ARG_WORKING_DIRECTORY}]==]")
    if(ARG_COST)
      string(APPEND content " COST ${ARG_COST}")
    endif()
    string(APPEND content ")\n")
  endforeach()
  file(WRITE "${ARG_OUTPUT}" "${content}")
endfunction()
