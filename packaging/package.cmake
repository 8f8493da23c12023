# Installation and the Debian package.
#
#   cmake --install BUILD --prefix DIR   -> DIR/bin/zt, DIR/share/man/man1/zt.1
#   (cd BUILD && cpack)                  -> BUILD/varnok_<version>_<arch>.deb
include(GNUInstallDirs)

install(TARGETS zt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/zt.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "varnok")
set(CPACK_PACKAGE_VENDOR "VARNOK project")
set(CPACK_PACKAGE_CONTACT "VARNOK project <varnok@invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "replace or delete a byte string in many files, safely")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VARNOK project <varnok@invalid>")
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
