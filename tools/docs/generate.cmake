# SPDX-License-Identifier: MIT
# Makes the bash and zsh completion of the vornel command from the command itself (the
# subcommands from `vornel --commands`, their summaries from `vornel help`, each option list from
# `vornel CMD --help`), so that they offer what the command takes, and compresses the man pages
# that make_man.cpp made in OUT for installing.
#   cmake -DVORNEL=path/to/vornel -DOUT=dir -P generate.cmake
cmake_minimum_required(VERSION 3.20)

function(run_vornel out)
  execute_process(COMMAND ${VORNEL} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "vornel ${ARGN} failed (${status}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The options a help text names: --long ones, and short flags such as -y.
function(options_of out text)
  # Brackets, bars, parentheses and commas around options are punctuation here (and brackets
  # would keep a CMake list from splitting).
  string(REGEX REPLACE "[][|(),;]" " " text "${text}")
  string(REGEX MATCHALL "(^|[ \n])--?[a-z][a-z0-9-]*" found "${text}")
  set(opts "")
  foreach(o ${found})
    string(STRIP "${o}" o)
    if(o MATCHES "^--[a-z]" OR o MATCHES "^-[a-z]$")
      list(APPEND opts ${o})
    endif()
  endforeach()
  list(APPEND opts --help)
  list(REMOVE_DUPLICATES opts)
  list(SORT opts)
  set(${out} "${opts}" PARENT_SCOPE)
endfunction()

run_vornel(commands --commands)
string(REGEX REPLACE "\n$" "" commands "${commands}")
string(REPLACE "\n" ";" commands "${commands}")
run_vornel(usage help)
file(MAKE_DIRECTORY ${OUT}/completion)

set(bash_cases "")
set(zsh_cases "")
set(zsh_commands "")
foreach(cmd ${commands})
  run_vornel(help_text ${cmd} --help)
  # The summary beside the command in the general usage.
  set(summary "")
  string(REGEX MATCH "\n  ${cmd} [^\n]*" line "\n${usage}")
  if(line MATCHES "   +([^ ][^\n]*)$")
    set(summary "${CMAKE_MATCH_1}")
  endif()
  if(summary STREQUAL "")
    # The summary may stand on the next line, under the options.
    string(REGEX MATCH "\n  ${cmd} [^\n]*\n +([^ -][^\n]*)" next "\n${usage}")
    set(summary "${CMAKE_MATCH_1}")
  endif()
  options_of(opts "${help_text}")
  string(REPLACE ";" " " opt_words "${opts}")
  string(APPEND bash_cases "    ${cmd}) opts=\"${opt_words}\" ;;\n")
  string(APPEND zsh_cases "    ${cmd}) opts=(${opt_words}) ;;\n")
  string(REPLACE "'" "" zsh_summary "${summary}")
  string(REPLACE ":" " " zsh_summary "${zsh_summary}")
  string(APPEND zsh_commands "    '${cmd}:${zsh_summary}'\n")
endforeach()
string(REPLACE ";" " " command_words "${commands}")

file(WRITE ${OUT}/completion/vornel
     "# bash completion for vornel, made from its own help texts by tools/docs/generate.cmake.\n"
     "_vornel() {\n"
     "  local cur=\${COMP_WORDS[COMP_CWORD]} opts\n"
     "  if [ \"\$COMP_CWORD\" -eq 1 ]; then\n"
     "    COMPREPLY=(\$(compgen -W \"${command_words} help --help --version\" -- \"\$cur\"))\n"
     "    return\n"
     "  fi\n"
     "  case \${COMP_WORDS[1]} in\n"
     "    help) COMPREPLY=(\$(compgen -W \"${command_words}\" -- \"\$cur\")); return ;;\n"
     "${bash_cases}"
     "    *) return ;;\n"
     "  esac\n"
     "  if [[ \$cur == -* ]]; then\n"
     "    COMPREPLY=(\$(compgen -W \"\$opts\" -- \"\$cur\"))\n"
     "  else\n"
     "    COMPREPLY=(\$(compgen -f -- \"\$cur\"))\n"
     "  fi\n"
     "}\n"
     "complete -o filenames -F _vornel vornel\n")

file(WRITE ${OUT}/completion/_vornel
     "#compdef vornel\n"
     "# zsh completion for vornel, made from its own help texts by tools/docs/generate.cmake.\n"
     "_vornel() {\n"
     "  local -a commands opts\n"
     "  commands=(\n${zsh_commands}  )\n"
     "  if (( CURRENT == 2 )); then\n"
     "    _describe 'vornel command' commands\n"
     "    return\n"
     "  fi\n"
     "  case \$words[2] in\n"
     "    help) _describe 'vornel command' commands; return ;;\n"
     "${zsh_cases}"
     "    *) return ;;\n"
     "  esac\n"
     "  if [[ \$PREFIX == -* ]]; then\n"
     "    compadd -- \$opts\n"
     "  else\n"
     "    _files\n"
     "  fi\n"
     "}\n"
     "_vornel \"\$@\"\n")

# The pages as they are installed: compressed by gzip -9n (no name or time in the header, so the
# same page gives the same bytes), in the same folders.
find_program(GZIP gzip REQUIRED)
file(REMOVE_RECURSE ${OUT}/install)
file(GLOB pages ${OUT}/man[1-9]/*.[1-9])
foreach(page ${pages})
  get_filename_component(name ${page} NAME)
  get_filename_component(section ${page} DIRECTORY)
  get_filename_component(section ${section} NAME)
  file(MAKE_DIRECTORY ${OUT}/install/${section})
  execute_process(COMMAND ${GZIP} -9nc ${page} OUTPUT_FILE ${OUT}/install/${section}/${name}.gz RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${page}")
  endif()
endforeach()
