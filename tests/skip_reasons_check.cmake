# skip_reasons.cmake over a log that holds a test GoogleTest skipped, one
# that said SKIP: itself (also on its command line), one that passed, and one
# that skipped a part of its cases: each skip's reason once, under its test,
# in order; nothing for the test that passed.
#   cmake -DSCRIPT=skip_reasons.cmake -DSCRATCH=DIR -P skip_reasons_check.cmake
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
file(WRITE "${SCRATCH}/LastTest.log" [=[
Start testing: Dec 24 19:08 UTC
----------------------------------------------------------
1/4 Testing: Big.File
1/4 Test: Big.File
Command: "zt_e2e_tests" "--gtest_filter=Big.File"
Output:
----------------------------------------------------------
[ RUN      ] Big.File
scale_test.cpp:180: Skipped
set ZT_LARGE_TESTS=1 to run
[  SKIPPED ] Big.File (0 ms)
<end of output>
Test Pass Reason:
Skip regular expression found in output. Regex=[\[  SKIPPED \]]
----------------------------------------------------------

2/4 Testing: lint.mandoc
2/4 Test: lint.mandoc
Command: "/usr/bin/cmake" "-E" "echo" "SKIP: mandoc is not installed; see the README"
Output:
----------------------------------------------------------
SKIP: mandoc is not installed; see the README
<end of output>
Test Passed.
----------------------------------------------------------

3/4 Testing: plain
3/4 Test: plain
Command: "true"
Output:
----------------------------------------------------------
nothing skipped here: SKIP: is only a word in this line
<end of output>
Test Passed.
----------------------------------------------------------

4/4 Testing: racer.all
4/4 Test: racer.all
Output:
----------------------------------------------------------
SKIP: cannot exchange a and b: Invalid argument
case two ran
<end of output>
Test Passed.
----------------------------------------------------------
End testing: Dec 24 19:08 UTC
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -DLOG_DIR=${SCRATCH} -P ${SCRIPT}
                OUTPUT_VARIABLE got RESULT_VARIABLE status)
set(want [=[

The reasons the tests gave for a skip:
    Big.File: set ZT_LARGE_TESTS=1 to run
    lint.mandoc: mandoc is not installed; see the README
    racer.all: cannot exchange a and b: Invalid argument
]=])
if(NOT status EQUAL 0 OR NOT got STREQUAL want)
  message(FATAL_ERROR "status ${status}, printed:\n[${got}]\nwanted:\n[${want}]")
endif()

# Without a log: nothing, and no failure.
file(REMOVE "${SCRATCH}/LastTest.log")
execute_process(COMMAND ${CMAKE_COMMAND} -DLOG_DIR=${SCRATCH} -P ${SCRIPT}
                OUTPUT_VARIABLE got ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT got STREQUAL "" OR NOT errors STREQUAL "")
  message(FATAL_ERROR "without a log: status ${status}, printed [${got}] [${errors}]")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
message("OK: the reasons of the skips, once each, in order")
