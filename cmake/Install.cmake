# Installation: the driver module and the class library with their soname
# links, the public headers, a CMake package config and a pkg-config file
# for hosts that build against them, and the examples as documents.  The
# reference host and the simulator add their own rules (host/, sim/).
# A Windows build installs the layout of its zip instead.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/InstallWindows.cmake)
  return()
endif()
include(CMakePackageConfigHelpers)

set(KELVARO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KelvaroXml)

install(TARGETS KelvaroXml classlib EXPORT KelvaroXmlTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvaro DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# find_package(KelvaroXml): KelvaroXml::KelvaroXml (the module) and
# KelvaroXml::ClassLib.  The generated files find the prefix from their own
# location, so an installation can be moved or unpacked anywhere.
install(EXPORT KelvaroXmlTargets NAMESPACE KelvaroXml:: DESTINATION ${KELVARO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KelvaroXmlConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KelvaroXmlConfig.cmake
  INSTALL_DESTINATION ${KELVARO_CMAKE_DIR})
# The soname changes with the major version, so only that must match.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KelvaroXmlConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KelvaroXmlConfig.cmake ${PROJECT_BINARY_DIR}/KelvaroXmlConfigVersion.cmake
  DESTINATION ${KELVARO_CMAKE_DIR})

# pkg-config: the prefix is taken relative to the .pc file itself, for the
# same reason.
file(RELATIVE_PATH KELVARO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH KELVARO_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH KELVARO_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
string(REGEX REPLACE "/$" "" KELVARO_PC_TO_PREFIX "${KELVARO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvaroxml.pc.in ${PROJECT_BINARY_DIR}/kelvaroxml.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvaroxml.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The README and the guides, where a package's documents go, in the
# folders they have in the source tree, so that the links between them
# hold in the package too (the package test follows every one).
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
# The status page's picture the operations guide shows.
install(FILES ${PROJECT_SOURCE_DIR}/docs/status-page.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The HTTP API's description, beside the guide that explains it; the
# Windows builds have no kelvaro-host, hence no API.
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/openapi.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/sim)
install(FILES ${PROJECT_SOURCE_DIR}/bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
install(FILES ${PROJECT_SOURCE_DIR}/bench/soak/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench/soak)

# Examples, as documents only: the minimal C host, the C host over TCP that
# the host integration guide prints, and a systemd unit that is
# not enabled or even placed where systemd looks.  The unit names the paths
# of this installation, so the copy installed is rewritten for them.
set(KELVARO_EXAMPLES_DIR ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/minimal-host/minimal_host.c
    ${PROJECT_SOURCE_DIR}/examples/minimal-host/CMakeLists.txt
    ${PROJECT_SOURCE_DIR}/examples/minimal-host/Makefile
  DESTINATION ${KELVARO_EXAMPLES_DIR}/minimal-host)
install(FILES
    ${PROJECT_SOURCE_DIR}/examples/tcp-host/tcp_host.c
    ${PROJECT_SOURCE_DIR}/examples/tcp-host/exchange.scenario
  DESTINATION ${KELVARO_EXAMPLES_DIR}/tcp-host)
file(READ ${PROJECT_SOURCE_DIR}/packaging/systemd/kelvaro-host.service kelvaro_unit)
string(REPLACE "/usr/lib/x86_64-linux-gnu/" "${CMAKE_INSTALL_FULL_LIBDIR}/" kelvaro_unit "${kelvaro_unit}")
string(REPLACE "/usr/bin/kelvaro-host" "${CMAKE_INSTALL_FULL_BINDIR}/kelvaro-host" kelvaro_unit "${kelvaro_unit}")
string(REPLACE "/usr/share/doc/kelvaroxml/" "${CMAKE_INSTALL_FULL_DOCDIR}/" kelvaro_unit "${kelvaro_unit}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/kelvaro-host.service CONTENT "${kelvaro_unit}" @ONLY)
install(FILES
    ${PROJECT_BINARY_DIR}/packaging/kelvaro-host.service
    ${PROJECT_SOURCE_DIR}/packaging/systemd/kelvaro-host.default
  DESTINATION ${KELVARO_EXAMPLES_DIR}/systemd)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/systemd/kelvaro-host.service)

# The event log's rotation, for the unit above.  Unlike the unit it is put
# where logrotate looks: without the service running it finds no file and
# does nothing.
# A /usr install (the Debian package) has its configuration in /etc, as
# GNUInstallDirs says; any other prefix keeps it inside the prefix, so that
# `cmake --install --prefix DIR` writes nothing outside DIR.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kelvaro_logrotate_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
else()
  set(kelvaro_logrotate_dir ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate/kelvaro-host DESTINATION ${kelvaro_logrotate_dir})
