# A Windows installation, which is also what the zip of each target holds
# (cmake/Packaging.cmake):
#   bin/       KelvaroXml.dll, KelvaroClassLib.dll and the example host, which
#              loads the driver from its own folder
#   lib/       the import libraries (mingw) and .def files of both DLLs, from
#              which MSVC's `lib /def:` makes its own import libraries
#   include/   the public headers
#   examples/  the example host's source
#   docs/      the guides;  README.txt at the top
install(TARGETS KelvaroXml classlib
  RUNTIME DESTINATION bin
  ARCHIVE DESTINATION lib)
install(FILES ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/KelvaroXml.def ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/KelvaroClassLib.def
  DESTINATION lib)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kelvaro DESTINATION include)
if(TARGET windows_host)
  install(TARGETS windows_host RUNTIME DESTINATION bin)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/examples/windows-host/windows_host.c DESTINATION examples/windows-host)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md")
