# Preprocesses the build stamp's source with the project's compiler under a
# fixed SOURCE_DATE_EPOCH and checks that the stamp follows it, so that two
# builds of the same sources print the same banner.
#
#   cmake -DCXX=<compiler> -DCXX_ID=<id> -DCXX_VERSION=<version>
#         -DSOURCE=<build_stamp.cpp> -DINCLUDE=<src dir> -P check.cmake

foreach(var CXX SOURCE INCLUDE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Clang reads SOURCE_DATE_EPOCH from version 16 on; an older one cannot
# reproduce the stamp, which is worth saying but is not this code's fault.
if(CXX_ID MATCHES "Clang" AND CXX_VERSION VERSION_LESS 16)
  message("SKIP: ${CXX_ID} ${CXX_VERSION} ignores SOURCE_DATE_EPOCH")
  return()
endif()

# epoch, date, time (the date's day is padded with a blank below 10)
set(cases
  "0|Jan  1 1970|00:00:00"
  "1000000000|Sep  9 2001|01:46:40"
  "1705314645|Jan 15 2024|10:30:45")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 epoch)
  list(GET parts 1 date)
  list(GET parts 2 time)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${epoch} TZ=Pacific/Kiritimati
            ${CXX} -E -P -I${INCLUDE} ${SOURCE}
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "preprocessing failed (${rc}): ${err}")
  endif()
  string(FIND "${out}" "kBuildDate[] = \"${date}\";" date_at)
  string(FIND "${out}" "kBuildTime[] = \"${time}\";" time_at)
  if(date_at EQUAL -1 OR time_at EQUAL -1)
    message(FATAL_ERROR
      "SOURCE_DATE_EPOCH=${epoch}: expected \"${date}\" and \"${time}\", got:\n${out}")
  endif()
  message(STATUS "SOURCE_DATE_EPOCH=${epoch}: \"${date}\" \"${time}\"")
endforeach()
