# SPDX-License-Identifier: GPL-3.0-or-later
# The date the package's files carry, as seconds since 1970 (the
# SOURCE_DATE_EPOCH of reproducible builds), taken from the source itself so
# that one source always makes the same package:
#   - in a git checkout of its own, the time of the last commit;
#   - otherwise (no git installed, a source tarball, a copy without .git, a
#     tree lying inside another checkout), the date of the newest entry of
#     packaging/changelog, from its " -- NAME <MAIL>  DATE" trailer line.
# A changelog without a readable date is an error: a date of today would make
# every packing different.
#
#   include(source_date_epoch.cmake)
#   zv_source_date_epoch(SOURCE_DIR OUT_VAR [DEPENDS_VAR])
# sets OUT_VAR, and DEPENDS_VAR to the file whose change changes the date.
#
#   cmake -DZV_SOURCE_DIR=DIR -P source_date_epoch.cmake
# prints the date of the tree DIR.

function(zv_source_date_epoch source_dir out_var)
  file(REAL_PATH "${source_dir}" source_dir)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
      WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE top RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed)
      file(REAL_PATH "${top}" top)
    endif()
    if(NOT failed AND top STREQUAL source_dir)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE epoch RESULT_VARIABLE failed
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path logs/HEAD
        WORKING_DIRECTORY ${source_dir} OUTPUT_VARIABLE head_log
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      # A checkout with no commit yet has no date of its own.
      if(NOT failed AND epoch MATCHES "^[0-9]+$")
        set(${out_var} ${epoch} PARENT_SCOPE)
        if(ARGC GREATER 2)
          set(${ARGV2} "${head_log}" PARENT_SCOPE)
        endif()
        return()
      endif()
    endif()
  endif()

  set(changelog ${source_dir}/packaging/changelog)
  if(EXISTS ${changelog})
    file(STRINGS ${changelog} trailers REGEX "^ -- [^<]+ <[^>]*>  [^ ]")
  endif()
  if(NOT trailers)
    message(FATAL_ERROR "${changelog} has no ' -- NAME <MAIL>  DATE' line to date the package by")
  endif()
  list(GET trailers 0 newest)
  string(REGEX REPLACE "^ -- [^<]+ <[^>]*>  " "" date "${newest}")
  execute_process(COMMAND date -u -d "${date}" +%s
    OUTPUT_VARIABLE epoch RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "the date '${date}' in ${changelog} is not one date(1) reads")
  endif()
  set(${out_var} ${epoch} PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} ${changelog} PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT ZV_SOURCE_DIR)
    message(FATAL_ERROR "usage: cmake -DZV_SOURCE_DIR=DIR -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  zv_source_date_epoch("${ZV_SOURCE_DIR}" epoch)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${epoch}")
endif()
