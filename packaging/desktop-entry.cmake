# Writes the application menu's entry for the installed program, run by `cmake --install` (the
# step scripts/install ends with). The entry names the program by its full path: a desktop
# starts menu entries with its own PATH, which often lacks the prefix's bin folder (any prefix
# but ~/.local on many desktops). The path is the one after installation (DESTDIR, a staging
# root, is not part of it).
#
# Set by the install step before including this file:
#   OSTREL_ENTRY_TEMPLATE  the entry with "@EXEC@" where the Exec value goes
#   OSTREL_ENTRY_STAGED    where the finished entry is written first (in the build folder)
#   OSTREL_ENTRY_BINDIR    the program's folder: absolute, or relative to the install prefix
#   OSTREL_ENTRY_DEST      the entry's folder: absolute, or relative to the install prefix

function(_ostrel_under_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

_ostrel_under_prefix(_bindir "${OSTREL_ENTRY_BINDIR}")
cmake_path(ABSOLUTE_PATH _bindir NORMALIZE)
cmake_path(APPEND _bindir "ostrel-desktop" OUTPUT_VARIABLE _program)

# A control character would end the Exec line early or make it name another program.
foreach(_code RANGE 1 31)
  string(ASCII ${_code} _c)
  string(FIND "${_program}" "${_c}" _at)
  if(NOT _at EQUAL -1)
    message(FATAL_ERROR "the program's path holds a control character: ${_program}")
  endif()
endforeach()
string(ASCII 127 _c)
string(FIND "${_program}" "${_c}" _at)
if(NOT _at EQUAL -1)
  message(FATAL_ERROR "the program's path holds a control character: ${_program}")
endif()

# The Exec rules of the desktop-entry specification, as the start-at-login entry applies them
# (platform::AutostartEntry): the argument in double quotes, with '"', '`', '$' and '\' escaped
# by a backslash inside them, and '%' doubled (field codes); then the rules of a string value,
# applied before the quoting when the file is read, double every backslash.
set(_arg "${_program}")
string(REPLACE "\\" "\\\\" _arg "${_arg}")
string(REPLACE "\"" "\\\"" _arg "${_arg}")
string(REPLACE "`" "\\`" _arg "${_arg}")
string(REPLACE "$" "\\$" _arg "${_arg}")
string(REPLACE "%" "%%" _arg "${_arg}")
string(REPLACE "\\" "\\\\" _exec "\"${_arg}\"")

file(READ "${OSTREL_ENTRY_TEMPLATE}" _entry)
string(REPLACE "@EXEC@" "${_exec}" _entry "${_entry}")
file(WRITE "${OSTREL_ENTRY_STAGED}" "${_entry}")
_ostrel_under_prefix(_dest "${OSTREL_ENTRY_DEST}")
file(INSTALL DESTINATION "${_dest}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
     WORLD_READ FILES "${OSTREL_ENTRY_STAGED}")
