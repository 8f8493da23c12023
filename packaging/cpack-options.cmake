# Read by cpack when it builds the package: says so when the packager left
# the maintainer unset, since the package then names no address to write to.
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "<[^<>@ ]+@[^<>@ ]+>$")
  message(WARNING "The package names no maintainer address: configure with "
                  "-DZT_PACKAGE_MAINTAINER='Name <address>' (and -DZT_PACKAGE_HOMEPAGE=URL).")
endif()
