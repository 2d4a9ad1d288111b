# The wine prefix the cross-built tests run in (see cmake/wine-run.sh),
# created at configure time: a fresh prefix takes wine some 15 s to set up,
# better spent once here than inside the first test's time limit.  A prefix
# that wine left half made is made again once; if that fails too, what wine
# said is shown, since a bare status says nothing of the cause (a full disk
# and a missing wine32 look the same).
if(NOT EXISTS "${KELVARO_WINE_PREFIX}/system.reg")
  foreach(kelvaro_wine_attempt 1 2)
    message(STATUS "Creating the wine prefix ${KELVARO_WINE_PREFIX}")
    file(REMOVE_RECURSE "${KELVARO_WINE_PREFIX}")
    execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} cmd /c exit
      RESULT_VARIABLE kelvaro_wine_status OUTPUT_VARIABLE kelvaro_wine_output
      ERROR_VARIABLE kelvaro_wine_output TIMEOUT 300)
    if(kelvaro_wine_status EQUAL 0 AND EXISTS "${KELVARO_WINE_PREFIX}/system.reg")
      break()
    endif()
  endforeach()
  if(NOT kelvaro_wine_status EQUAL 0 OR NOT EXISTS "${KELVARO_WINE_PREFIX}/system.reg")
    message(FATAL_ERROR "wine could not create the prefix ${KELVARO_WINE_PREFIX} "
      "(status ${kelvaro_wine_status}); it said:\n${kelvaro_wine_output}")
  endif()
endif()
