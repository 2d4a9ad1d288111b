cmake_minimum_required(VERSION 3.20)

# The layer check against a small tree planted for it: every spelling of an
# include that reaches up a layer (or into a tool) must be reported, each
# one, and no include that stays within the rules.  Run as
#   cmake -DCHECK=<CheckLayers.cmake> -DWORK_DIR=<scratch folder> -P <this>

# Headers the planted includes may find.
set(headers
  driver/Run.h
  protocol/inbound/Dispatcher.h
  protocol/outbound/Message.h
  xml/TextScanner.h
  xml/protocol/Local.h
  platform/Format.h
  include/kelvaro/kelvaro.h
  host/Store.h)

# file | include line: includes within the rules.
set(allowed
  "xml/Fine.cpp|#include \"TextScanner.h\""
  "xml/Fine.cpp|#include \"xml/TextScanner.h\""
  "xml/Fine.cpp|#include \"../platform/Format.h\""
  "xml/Fine.cpp|#include <platform/Format.h>"
  "xml/Fine.cpp|#include \"./TextScanner.h\""
  "xml/Fine.cpp|#include <string>"
  "xml/Fine.cpp|#include <kelvaro/kelvaro.h>"
  "xml/Fine.cpp|#include \"protocol/Local.h\""  # xml's own folder, found beside the file first
  "xml/Fine.cpp|// #include \"../protocol/inbound/Dispatcher.h\""
  "driver/Fine.cpp|#include \"../protocol/inbound/Dispatcher.h\""
  "driver/Fine.cpp|#include <xml/TextScanner.h>"
  "protocol/inbound/Fine.cpp|#include \"../outbound/Message.h\"")

# file | include line: each reaches a folder it must not.
set(upward
  "xml/Upward.cpp|#include \"protocol/outbound/Message.h\""           # from the project root
  "xml/Upward.cpp|#include <protocol/outbound/Message.h>"             # angled
  "xml/Upward.cpp|#include \"../protocol/inbound/Dispatcher.h\""      # beside the file
  "xml/Upward.cpp|#include \"./../driver/Run.h\""
  "xml/Upward.cpp|#include \"xml/../protocol/inbound/Dispatcher.h\""  # from the root, through ..
  "xml/Upward.cpp|#include <kelvaro/../../driver/Run.h>"              # from an include directory
  "xml/Upward.cpp|#include <../driver/Run.h>"
  "xml/Upward.cpp|#include \"..\\protocol\\outbound\\Message.h\""     # Windows separators
  "xml/Upward.cpp|#  include\"../driver/Run.h\""                       # spaces, none before the quote
  "xml/Upward.cpp|#include \"../protocol/Missing.h\""                  # found nowhere
  "xml/deep/Nested.h|#include \"../../protocol/outbound/Message.h\""
  "connection/Up.h|#include \"protocol/inbound/Dispatcher.h\""
  "platform/Tools.h|#include \"../xml/TextScanner.h\""
  "platform/Tools.h|#include \"../host/Store.h\""                      # a tool
  "platform/Tools.h|#include <tests/support/Fake.h>")                 # the tests, found nowhere

if(NOT CHECK OR NOT WORK_DIR)
  message(FATAL_ERROR "give -DCHECK=<CheckLayers.cmake> -DWORK_DIR=<scratch folder>")
endif()

function(plant entries)
  foreach(entry IN LISTS entries)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} file)
    math(EXPR from "${bar} + 1")
    string(SUBSTRING "${entry}" ${from} -1 line)
    file(APPEND "${WORK_DIR}/${file}" "${line}\n")
  endforeach()
endfunction()

function(run_check out_result out_output)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${WORK_DIR} -P "${CHECK}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
foreach(header IN LISTS headers)
  file(WRITE "${WORK_DIR}/${header}" "#pragma once\n")
endforeach()

# Within the rules only: the check passes.
plant("${allowed}")
run_check(result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the check refused a tree within the rules:\n${output}")
endif()

# With the upward includes: it fails and names each, and nothing else.
plant("${upward}")
run_check(result output)
set(missed "")
foreach(entry IN LISTS upward)
  string(REPLACE "|" ": " reported "${entry}")
  string(FIND "${output}" "${reported}" at)
  if(at EQUAL -1)
    list(APPEND missed "${reported}")
  endif()
endforeach()
set(wrong "")
foreach(entry IN LISTS allowed)
  string(REPLACE "|" ": " reported "${entry}")
  string(FIND "${output}" "${reported}  (" at)
  if(NOT at EQUAL -1)
    list(APPEND wrong "${reported}")
  endif()
endforeach()
list(LENGTH upward planted)
string(FIND "${output}" "must not use (${planted})" counted)
if(result EQUAL 0 OR missed OR wrong OR counted EQUAL -1)
  list(JOIN missed "\n  " missed)
  list(JOIN wrong "\n  " wrong)
  message(FATAL_ERROR "the check's result was ${result}; it missed:\n  ${missed}\n"
                      "and refused what is allowed:\n  ${wrong}\nIts output:\n${output}")
endif()
message(STATUS "the layer check reported each of the ${planted} upward includes, and only those")
