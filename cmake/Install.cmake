# Installation: the module, the class library and the public headers, with
# a pkg-config file for hosts that build against the headers.
install(TARGETS KelvaroXml classlib
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvaro DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvaro.pc.in ${PROJECT_BINARY_DIR}/kelvaro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelvaro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
