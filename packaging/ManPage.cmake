# One man page made by help2man from batsift's own help text, compressed as
# Debian's man pages are (gzip -9n):
#   batsift.1           from `batsift --help` (COMMAND empty)
#   batsift-COMMAND.1   from `batsift COMMAND --help`
# cmake -DBATSIFT=program -DCOMMAND=name -DCOMMANDS="calls;scan;..." -DVERSION=v
#       -DEPOCH=seconds -DHELP2MAN=path -DGZIP=path -DINCLUDE=batsift.h2m
#       -DOUT=dir/NAME.1.gz -P ManPage.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(out_dir "${OUT}" DIRECTORY)
if(COMMAND)
  set(name "batsift-${COMMAND}")
else()
  set(name "batsift")
endif()
# help2man runs the program it is given with --help: a small script that runs
# batsift (its path taken from the environment, so that any path works).
set(wrap_dir "${out_dir}/wrap")
file(MAKE_DIRECTORY "${wrap_dir}")
file(WRITE "${wrap_dir}/${name}" "#!/bin/sh\nexec \"$BATSIFT_FOR_MAN\" ${COMMAND} \"$@\"\n")
file(CHMOD "${wrap_dir}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(ENV{BATSIFT_FOR_MAN} "${BATSIFT}")
# A settings store of its own: the help must not depend on who builds it.
set(ENV{HOME} "${wrap_dir}")
set(ENV{XDG_CONFIG_HOME} "${wrap_dir}/config")
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")

function(help_of command out_var)
  execute_process(COMMAND "${BATSIFT}" ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "batsift ${command} --help failed (${status})")
  endif()
  set(${out_var} "${help}" PARENT_SCOPE)
endfunction()

# The page's one-line description: the command's summary, the first line of
# its help; the program's own for batsift.1.
help_of("${COMMAND}" help)
if(COMMAND)
  string(REGEX MATCH "^[^\n]*" summary "${help}")
else()
  set(summary "find bat calls in ultrasonic recordings and on recorder cards")
  # The program's usage lists its forms, a form's continuation lines indented
  # further, some with a description after a run of blanks:
  #   usage:
  #     batsift                      open the window
  #     batsift calls SOURCE [--block-size BYTES] ...
  #                  [--set KEY=VALUE]...
  #   SOURCE is ...
  # help2man reads it as "Usage: FORM" and "  or: FORM" lines (the SYNOPSIS),
  # the described forms and each command's summary as tables, and the rest
  # as the description.
  set(usage "")
  set(described "")
  set(rest "")
  set(form "")
  # One form into the usage, its description (if any) into the table of forms;
  # a description may name a further form after ";  " ("...;  batsift --version").
  macro(flush_form)
    string(STRIP "${form}" form)
    if(NOT form STREQUAL "")
      set(more "")
      if(form MATCHES "^(.*[^ ])   +(.*)$")
        set(form "${CMAKE_MATCH_1}")
        set(description "${CMAKE_MATCH_2}")
        if(description MATCHES "^(.*);  (batsift .*)$")
          set(description "${CMAKE_MATCH_1}")
          set(more "${CMAKE_MATCH_2}")
        endif()
        string(APPEND described "  ${form}    ${description}\n")
      endif()
      foreach(f IN ITEMS "${form}" "${more}")
        if(f STREQUAL "")
        elseif(usage STREQUAL "")
          string(APPEND usage "Usage: ${f}\n")
        else()
          string(APPEND usage "  or: ${f}\n")
        endif()
      endforeach()
    endif()
    set(form "")
  endmacro()
  # Line by line (a ';' in the text would split a CMake list: kept apart first).
  string(REPLACE ";" "<semicolon>" lines "${help}")
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line IN LISTS lines)
    string(REPLACE "<semicolon>" ";" line "${line}")
    if(line MATCHES "^usage:$")
    elseif(line MATCHES "^  batsift")
      flush_form()
      set(form "${line}")
    elseif(line MATCHES "^     +[^ ]" AND NOT form STREQUAL "")
      string(STRIP "${line}" line)
      string(APPEND form " ${line}")
    else()
      flush_form()
      string(APPEND rest "${line}\n")
    endif()
  endforeach()
  flush_form()
  set(commands_table "")
  foreach(c IN LISTS COMMANDS)
    help_of("${c}" command_help)
    string(REGEX MATCH "^[^\n]*" command_summary "${command_help}")
    string(APPEND commands_table "  ${c}    ${command_summary}\n")
  endforeach()
  file(WRITE "${wrap_dir}/${name}.help"
       "${usage}\n${rest}\nForms:\n${described}\nCommands:\n${commands_table}")
  file(WRITE "${wrap_dir}/${name}" "#!/bin/sh\nexec cat \"${wrap_dir}/${name}.help\"\n")
endif()

# The other pages, and what only the program's page says.
set(see_also "")
foreach(c batsift ${COMMANDS})
  if(c STREQUAL "batsift")
    set(page batsift)
  else()
    set(page "batsift-${c}")
  endif()
  if(NOT page STREQUAL name)
    if(NOT see_also STREQUAL "")
      string(APPEND see_also ",\n")
    endif()
    string(APPEND see_also ".BR ${page} (1)")
  endif()
endforeach()
set(include "${wrap_dir}/${name}.h2m")
file(WRITE "${include}" "[SEE ALSO]\n${see_also}\n")
if(NOT COMMAND)
  file(READ "${INCLUDE}" program_sections)
  file(APPEND "${include}" "\n${program_sections}")
endif()

execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1 "--source=batsift ${VERSION}" "--manual=User Commands"
          "--version-string=${name} ${VERSION}" "--name=${summary}" "--include=${include}"
          "--output=${out_dir}/${name}.1" "./${name}"
  WORKING_DIRECTORY "${wrap_dir}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${name} (${status})")
endif()
# help2man leaves an empty line after a form without arguments: a blank line
# on the page.
file(READ "${out_dir}/${name}.1" page)
string(REGEX REPLACE "\n\n+" "\n" page "${page}")
file(WRITE "${out_dir}/${name}.1" "${page}")
execute_process(COMMAND "${GZIP}" -9nf "${out_dir}/${name}.1" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${name}.1 (${status})")
endif()
