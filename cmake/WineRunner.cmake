# The wine prefix the cross-built tests run in (see cmake/wine-run.sh),
# created at configure time: a fresh prefix takes wine some 15 s to set up,
# better spent once here than inside the first test's time limit.
if(NOT EXISTS "${KELVARO_WINE_PREFIX}/system.reg")
  message(STATUS "Creating the wine prefix ${KELVARO_WINE_PREFIX}")
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} cmd /c exit
    RESULT_VARIABLE kelvaro_wine_status OUTPUT_QUIET ERROR_QUIET TIMEOUT 300)
  if(NOT kelvaro_wine_status EQUAL 0 OR NOT EXISTS "${KELVARO_WINE_PREFIX}/system.reg")
    message(FATAL_ERROR "wine could not create the prefix ${KELVARO_WINE_PREFIX} (${kelvaro_wine_status})")
  endif()
endif()
