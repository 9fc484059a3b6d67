# SPDX-License-Identifier: GPL-3.0-or-later
# zv_add_quarter_sine(TARGET): builds quarter_sine_gen, has it write the
# quarter wave's sines into this build's generated/quarter_sine.inc, and gives
# TARGET that file, quarter_sine.cpp and the folder to include it from. The
# main build and the fuzzing build both use it.
set(ZV_QUARTER_SINE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(zv_add_quarter_sine target)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  add_executable(quarter_sine_gen ${ZV_QUARTER_SINE_DIR}/quarter_sine_gen.cpp)
  add_custom_command(
    OUTPUT ${generated}/quarter_sine.inc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
    COMMAND quarter_sine_gen ${generated}/quarter_sine.inc
    DEPENDS quarter_sine_gen
    COMMENT "Working out the sine table's quarter wave"
    VERBATIM)
  target_sources(${target} PRIVATE ${ZV_QUARTER_SINE_DIR}/quarter_sine.cpp ${generated}/quarter_sine.inc)
  target_include_directories(${target} PRIVATE ${generated})
endfunction()
