# The bash completion of batsift, from its own help: each command's options
# (and the value placeholder of those that take one) and positional
# arguments from `batsift COMMAND --help`, the settings keys from
# `batsift settings`, filled into the template.
# cmake -DBATSIFT=program -DCOMMANDS="calls;scan;..." -DTEMPLATE=file.in -DOUT=file -P Completion.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
# A settings store of its own: the lists must not depend on who builds them.
set(ENV{HOME} "${out_dir}")
set(ENV{XDG_CONFIG_HOME} "${out_dir}/config")
set(ENV{ASAN_OPTIONS} "detect_leaks=0")

function(run_batsift out_var)
  execute_process(COMMAND "${BATSIFT}" ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "batsift ${ARGN} failed (${status})")
  endif()
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

set(data "_batsift_commands='${COMMANDS} help'\n")
string(REPLACE ";" " " data "${data}")

run_batsift(lines settings)
set(keys "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z]+) ")
    list(APPEND keys "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(JOIN keys " " keys)
if(keys STREQUAL "")
  message(FATAL_ERROR "batsift settings listed no keys")
endif()
string(APPEND data "_batsift_settings_keys='${keys}'\n")

# CLI11's help:
#   Positionals:
#     SOURCE TEXT                 a recording ...
#   Options:
#     -h,--help                   Print this help message and exit
#     --block-size BYTES          bytes per block ...
#     --csv                       one CSV row per call ...
foreach(command IN LISTS COMMANDS)
  run_batsift(lines ${command} --help)
  set(section "")
  set(options "")
  set(values "")
  set(positionals "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z]+):$")
      set(section "${CMAKE_MATCH_1}")
    elseif(section STREQUAL "Positionals" AND line MATCHES "^  ([A-Z][A-Z_]*) ")
      list(APPEND positionals "${CMAKE_MATCH_1}")
    elseif(section STREQUAL "Options" AND line MATCHES "^  (-[^ ]+)( ([^ ]+))?  ")
      string(REPLACE "," ";" names "${CMAKE_MATCH_1}")
      set(placeholder "${CMAKE_MATCH_3}")
      foreach(name IN LISTS names)
        list(APPEND options "${name}")
        if(NOT placeholder STREQUAL "")
          list(APPEND values "${name}=${placeholder}")
        endif()
      endforeach()
    endif()
  endforeach()
  if(options STREQUAL "" OR positionals STREQUAL "")
    message(FATAL_ERROR "batsift ${command} --help: no options or positional arguments found")
  endif()
  foreach(var options values positionals)
    list(JOIN ${var} " " ${var})
    string(REPLACE "<semicolon>" ";" ${var} "${${var}}")
  endforeach()
  string(APPEND data "_batsift_options_${command}='${options}'\n"
                     "_batsift_values_${command}='${values}'\n"
                     "_batsift_positionals_${command}='${positionals}'\n")
endforeach()

set(BATSIFT_COMPLETION_DATA "${data}")
configure_file("${TEMPLATE}" "${OUT}" @ONLY)
