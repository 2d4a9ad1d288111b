# kelvaro_windows_dll(target name): a DLL as Windows hosts expect it:
# <name>.dll with no lib prefix (hosts load it by that name), its import
# library <name>.dll.a, and <name>.def listing its exports (for `lib /def:`
# where an MSVC import library is wanted).  What the DLL exports is what its
# sources mark dllexport: with one function marked, the linker exports
# nothing else.
function(kelvaro_windows_dll target name)
  set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  target_link_options(${target} PRIVATE "-Wl,--no-undefined"
    "-Wl,--output-def,${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${name}.def")
endfunction()
