# Installation and the Debian package.
#
#   cmake --install BUILD --prefix DIR   -> DIR/bin/{zt,zt-preview},
#                                           DIR/share/man/man1/{zt,zt-preview}.1.gz,
#                                           DIR/share/doc/varnok/{copyright,changelog.gz}
#   (cd BUILD && cpack)                  -> BUILD/varnok_<version>_<arch>.deb
include(GNUInstallDirs)

# What is installed: every command (a target) and every manual page (in the
# source tree, section from its suffix). A new one is one line here.
set(ZT_PROGRAMS
  zt
  zt-preview
)
set(ZT_MANUAL_PAGES
  doc/zt.1
  doc/zt-preview.1
)

# Who builds the package. Unset, the package names no maintainer address and
# no home page (cpack warns); lintian accepts it only with both set.
set(ZT_PACKAGE_MAINTAINER "" CACHE STRING "The package's maintainer, as Name <address>")
set(ZT_PACKAGE_HOMEPAGE "" CACHE STRING "The package's home page (a URL), empty for none")

install(TARGETS ${ZT_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cpack, cmake --install --strip) also drops the sections
# that only name the compiler, as Debian's own packages do.
if(CMAKE_STRIP)
  foreach(program IN LISTS ZT_PROGRAMS)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(
          COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endforeach()
endif()

# Manual pages and the changelog are installed compressed with gzip -9n (no
# name or time stamp in the header, so two builds give the same bytes).
find_program(ZT_GZIP gzip REQUIRED)
function(zt_gzip source dir output_var)
  get_filename_component(name ${source} NAME)
  set(output ${PROJECT_BINARY_DIR}/${dir}/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/${dir}/${name}
    COMMAND ${ZT_GZIP} -9nf ${PROJECT_BINARY_DIR}/${dir}/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${output_var} ${output} PARENT_SCOPE)
endfunction()

set(zt_compressed)
foreach(page IN LISTS ZT_MANUAL_PAGES)
  if(NOT page MATCHES "\\.([1-9])$")
    message(FATAL_ERROR "${page}: a manual page's name ends in its section, .1 to .9")
  endif()
  zt_gzip(${PROJECT_SOURCE_DIR}/${page} man/man${CMAKE_MATCH_1} compressed)
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1})
  list(APPEND zt_compressed ${compressed})
endforeach()

# The changelog is signed by whoever builds the package.
if(ZT_PACKAGE_MAINTAINER)
  set(ZT_CHANGELOG_SIGNER "${ZT_PACKAGE_MAINTAINER}")
else()
  set(ZT_CHANGELOG_SIGNER "The VARNOK developers")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
zt_gzip(${PROJECT_BINARY_DIR}/changelog doc compressed)
list(APPEND zt_compressed ${compressed})
add_custom_target(zt_compressed_docs ALL DEPENDS ${zt_compressed})
install(FILES ${compressed} ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "varnok")
set(CPACK_PACKAGE_VENDOR "The VARNOK developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "replace or delete a byte string in many files, safely")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake)

if(ZT_PACKAGE_MAINTAINER)
  set(CPACK_PACKAGE_CONTACT "${ZT_PACKAGE_MAINTAINER}")
else()
  set(CPACK_PACKAGE_CONTACT "The VARNOK developers")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZT_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
# The long description; CPack puts the summary above it and indents its lines.
set(CPACK_PACKAGE_DESCRIPTION
    "zt OLD NEW FILES... replaces every occurrence of one byte string by another,
or deletes it, in every ordinary file that wildcard patterns name. The strings
may hold any byte as a \\x## escape. Each changed file is written to a work
file beside it, made durable and swapped in with one rename only when the copy
is complete; a file without an occurrence is only read.")

# The dependencies are computed from the binary where the tool for it exists.
find_program(ZT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
