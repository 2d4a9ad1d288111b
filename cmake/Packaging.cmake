# CPack: one Debian package, kelvaroxml, with everything `cmake --install`
# puts in place.  Configure with -DCMAKE_INSTALL_PREFIX=/usr for a package
# that follows the Debian layout (libraries in lib/<multiarch>), then run
# `cpack -G DEB` in the build folder.
#
# A Windows build makes a zip instead, KelvaroXml-<version>-win32.zip or
# -win64.zip, of what cmake/InstallWindows.cmake installs: `cpack` in the
# build folder.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME KelvaroXml)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME KelvaroXml-${PROJECT_VERSION}-win64)
  else()
    set(CPACK_PACKAGE_FILE_NAME KelvaroXml-${PROJECT_VERSION}-win32)
  endif()
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()
set(KELVARO_PACKAGE_MAINTAINER "KelvaroXml maintainers <maintainers@kelvaroxml.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME kelvaroxml)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KELVARO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hotel front-office driver for a telephone exchange")
set(CPACK_PACKAGE_DESCRIPTION
    "KelvaroXml links a hotel front-office host to the hotel's telephone
exchange: check-in, check-out, outside-line and wake-up requests go to the
exchange; call records, room status and wake-up results come back.
This package holds the driver module libKelvaroXml.so, its class library
and headers, the reference host kelvaro-host and the exchange simulator
exchange-sim.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
# The package installs where this build was configured to install, so the
# paths compiled into kelvaro-host and written into the .pc file and the
# unit example hold inside the package too.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "The .deb will install under ${CMAKE_INSTALL_PREFIX}; "
                 "configure with -DCMAKE_INSTALL_PREFIX=/usr for a Debian layout")
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A shlibs file and the ldconfig trigger, so the sonames are registered.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(KELVARO_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(KELVARO_DPKG_SHLIBDEPS)
if(KELVARO_DPKG_SHLIBDEPS)
  # The dependencies with the versions the binaries need; our own two
  # libraries are in the package, so dpkg-shlibdeps is told where.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/bin")
else()
  # Without dpkg-shlibdeps, the packages of every library kelvaro-host
  # links (their Debian 12 names, unversioned).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6, libstdc++6, libgcc-s1, libsqlite3-0, libssl3, libmicrohttpd12, libpq5")
  if(KELVARO_LIBSYSTEMD_FOUND)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libsystemd0")
  endif()
endif()

# What the package puts in /etc is the administrator's to edit: conffiles,
# which an upgrade does not overwrite.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/kelvaro-host\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles)

include(CPack)
