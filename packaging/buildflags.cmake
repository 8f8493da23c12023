# The distribution's compiler and linker flags for a package build
# (-DZT_DPKG_BUILDFLAGS=ON, which the "package" preset sets): what
# dpkg-buildflags gives, with every hardening feature on unless the packager
# chose them in DEB_BUILD_MAINT_OPTIONS. They go before the build type's own
# flags, so the package keeps the optimisation the benchmarks measure and adds
# fortify, the strong stack protector, PIE, relro and bind-now. The developer
# build (the option off) is left as it is.
option(ZT_DPKG_BUILDFLAGS "Build with the flags of dpkg-buildflags (hardening)" OFF)
if(NOT ZT_DPKG_BUILDFLAGS)
  return()
endif()

find_program(ZT_DPKG_BUILDFLAGS_TOOL dpkg-buildflags)
if(NOT ZT_DPKG_BUILDFLAGS_TOOL)
  message(FATAL_ERROR "ZT_DPKG_BUILDFLAGS needs dpkg-buildflags (Debian package dpkg-dev)")
endif()

if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(zt_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
else()
  set(zt_maint_options "hardening=+all")
endif()

# Run from the source directory, so that its -ffile-prefix-map strips the
# build machine's path from the binary.
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${zt_maint_options}"
            ${ZT_DPKG_BUILDFLAGS_TOOL} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE zt_dpkg_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE zt_status)
  if(NOT zt_status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed: ${zt_status}")
  endif()
endforeach()

set(CMAKE_CXX_FLAGS "${zt_dpkg_CPPFLAGS} ${zt_dpkg_CXXFLAGS} ${CMAKE_CXX_FLAGS}")
# The C of the tests (the power-loss test's daemon) too, so that every
# compile command of the tree is hardened alike.
set(CMAKE_C_FLAGS "${zt_dpkg_CPPFLAGS} ${zt_dpkg_CFLAGS} ${CMAKE_C_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS "${zt_dpkg_LDFLAGS} ${CMAKE_EXE_LINKER_FLAGS}")
message(STATUS "dpkg-buildflags (${zt_maint_options}): ${CMAKE_CXX_FLAGS} | ${CMAKE_EXE_LINKER_FLAGS}")

# The banner's build stamp is __DATE__ and __TIME__ on purpose (it follows
# SOURCE_DATE_EPOCH, so a package build can be reproduced); -Wdate-time would
# make that an error under -Werror.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/cli/build_stamp.cpp
                            PROPERTIES COMPILE_OPTIONS -Wno-date-time)
