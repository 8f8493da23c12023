# After a ctest run: the reason each test gave for a skip, taken from the
# run's log, below ctest's summary, which names the skipped tests only.
# BUILD/skip_reasons.cmake sets LOG_DIR (BUILD/Testing/Temporary) and runs it.
# A test gives its reason on a line "SKIP: REASON" (scripts, and the tests
# that cannot run here at all), or as GoogleTest prints GTEST_SKIP() << REASON:
# a line ending in ": Skipped", then the reason. A test that skipped only some
# of its cases is named too. Never fails: without a log it prints nothing.
# The log of this run: ctest writes LastTest.log.tmp (LastTest_TIME.log.tmp on
# a dashboard) and names it LastTest.log only after this has run.
file(GLOB logs "${LOG_DIR}/LastTest.log.tmp" "${LOG_DIR}/LastTest_*.log.tmp")
if(NOT logs)
  file(GLOB logs "${LOG_DIR}/LastTest.log" "${LOG_DIR}/LastTest_*.log")
endif()
set(log "")
foreach(candidate IN LISTS logs)
  if(log STREQUAL "" OR "${candidate}" IS_NEWER_THAN "${log}")
    set(log "${candidate}")
  endif()
endforeach()
if(log STREQUAL "")
  return()
endif()

file(READ "${log}" content)
# Semicolons would split the lists below: a stand-in until the end.
string(ASCII 1 semicolon)
string(REPLACE ";" "${semicolon}" content "${content}")
string(REGEX MATCHALL
       "\n[0-9]+/[0-9]+ Test: [^\n]*|\nSKIP: [^\n]*|: Skipped\n[^\n]*"
       pieces "${content}")
set(test "")
set(reasons "")
foreach(piece IN LISTS pieces)
  if(piece MATCHES "^\n[0-9]+/[0-9]+ Test: (.*)$")
    set(test "${CMAKE_MATCH_1}")
  else()
    # Each match on its own: a MATCHES that fails empties CMAKE_MATCH_1.
    if(piece MATCHES "^\nSKIP: (.*)$")
      set(reason "${CMAKE_MATCH_1}")
    elseif(piece MATCHES "^: Skipped\n(.*)$")
      set(reason "${CMAKE_MATCH_1}")
    endif()
    set(entry "    ${test}: ${reason}")
    list(FIND reasons "${entry}" seen)
    if(seen EQUAL -1)
      list(APPEND reasons "${entry}")
    endif()
  endif()
endforeach()
if(reasons)
  list(SORT reasons)
  list(JOIN reasons "\n" text)
  string(REPLACE "${semicolon}" ";" text "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "\nThe reasons the tests gave for a skip:\n${text}")
endif()
