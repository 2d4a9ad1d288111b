cmake_minimum_required(VERSION 3.20)

# Fails when a folder of the tree includes a header of a folder it must not
# use: one above it in its stack of layers, or one kept apart from the stack
# (the tools and the tests).  Run as
#   cmake -DSOURCE_DIR=<project root> -P CheckLayers.cmake
#
# Every include is read the way the compiler finds it, so that no spelling
# hides an upward one: "..." and <...> alike, with ./ and ../ segments and
# backslashes, the quoted form looked up beside the including file first,
# then both forms in the include directories below.  A header that is found
# nowhere (the standard library's, or one that is missing) is judged by
# where its path points: beside the file for a path that starts with ./ or
# ../, from the project root for any other.

# The stacks of layers.  Each lists its folders highest first (paths from
# the project root; a folder inside another is a layer of its own, and its
# files are no longer its parent's); a folder may include those below it in
# its stack and those of no stack at all (include/, its own files), never
# one above it, nor anything under the stack's _apart folders.
#   driver: driver uses protocol, protocol uses connection, connection uses
#   xml, platform and the class library; the library reaches neither the
#   tools nor the tests.
# Another stack is three lines: its name appended to stacks, <name>_layers
# and <name>_apart; a folder that its targets name as an include directory
# goes into include_dirs as well.
#   host: the program around the driver, which it reaches only through
#   the public header; each folder's README.md says what it owns.
set(stacks driver host)
set(driver_layers driver protocol connection xml platform classlib)
set(driver_apart host sim tests bench fuzz examples)
set(host_layers host/service host/http host/alarms host/session host/link host/frontoffice host/rooms host/log host/posting host/central host/store host/base)
set(host_apart driver protocol connection xml platform classlib sim tests bench fuzz examples)

# Where <...> (and "..." not found beside its file) is looked for, as the
# targets' include directories have it, from the project root.
set(include_dirs . include host)

set(extensions h hpp c cc cpp inc)

# The layer of stack `stack` that path (from the project root) lies in: the
# deepest of its folders that holds it; "" when none does.
function(layer_of stack path out)
  set(best "")
  foreach(folder IN LISTS ${stack}_layers)
    string(LENGTH "${folder}" length)
    string(LENGTH "${best}" bestLength)
    if((path STREQUAL folder OR path MATCHES "^${folder}/") AND length GREATER bestLength)
      set(best "${folder}")
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The file that `#include <spelled>` (angled: 1) in the file at `from` (from
# the project root) names, from the project root; it starts with ../ when
# the path leads out of the tree.
function(resolve_include from spelled angled out)
  string(REPLACE "\\" "/" spelled "${spelled}")
  get_filename_component(fromDir "${from}" DIRECTORY)
  set(candidates "")
  if(NOT angled)
    list(APPEND candidates "${SOURCE_DIR}/${fromDir}/${spelled}")
  endif()
  foreach(dir IN LISTS include_dirs)
    list(APPEND candidates "${SOURCE_DIR}/${dir}/${spelled}")
  endforeach()
  set(found "")
  foreach(candidate IN LISTS candidates)
    if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
      set(found "${candidate}")
      break()
    endif()
  endforeach()
  if(found STREQUAL "")
    if(spelled MATCHES "^\\.\\.?/")
      set(found "${SOURCE_DIR}/${fromDir}/${spelled}")
    else()
      set(found "${SOURCE_DIR}/${spelled}")
    endif()
  endif()
  cmake_path(NORMAL_PATH found)
  file(RELATIVE_PATH relative "${SOURCE_DIR}" "${found}")
  set(${out} "${relative}" PARENT_SCOPE)
endfunction()

if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "CheckLayers: SOURCE_DIR is not a folder: '${SOURCE_DIR}'")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(found "")
set(checked 0)
foreach(stack IN LISTS stacks)
  foreach(layer IN LISTS ${stack}_layers)
    list(FIND ${stack}_layers "${layer}" index)
    list(SUBLIST ${stack}_layers 0 ${index} above)
    set(globs "")
    foreach(extension IN LISTS extensions)
      list(APPEND globs "${SOURCE_DIR}/${layer}/*.${extension}")
    endforeach()
    file(GLOB_RECURSE sources ${globs})
    foreach(source IN LISTS sources)
      file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
      layer_of(${stack} "${shown}" owner)
      if(NOT owner STREQUAL layer)
        continue()  # the file of a deeper layer, checked as that one's
      endif()
      math(EXPR checked "${checked} + 1")
      # '#include "x"', '# include <x>', '#include"x"'; a line with a ';'
      # comes back in pieces, of which the include is the first.
      file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line IN LISTS lines)
        if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*(\"([^\"]*)\"|<([^>]*)>)")
          continue()
        endif()
        if(CMAKE_MATCH_2 STREQUAL "" AND NOT CMAKE_MATCH_3 STREQUAL "")
          resolve_include("${shown}" "${CMAKE_MATCH_3}" 1 target)
        else()
          resolve_include("${shown}" "${CMAKE_MATCH_2}" 0 target)
        endif()
        set(why "")
        layer_of(${stack} "${target}" targetLayer)
        if(NOT targetLayer STREQUAL "" AND targetLayer IN_LIST above)
          set(why "${targetLayer} is above ${layer}")
        endif()
        foreach(apart IN LISTS ${stack}_apart)
          if(target STREQUAL apart OR target MATCHES "^${apart}/")
            set(why "${apart} is not for ${layer} to use")
          endif()
        endforeach()
        if(NOT why STREQUAL "")
          string(STRIP "${line}" line)
          list(APPEND found "${shown}: ${line}  (${target}: ${why})")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(found)
  list(LENGTH found count)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "includes that reach a layer they must not use (${count}):\n  ${shown}")
endif()
message(STATUS "layers: ${checked} files, no include reaches a layer it must not use")
