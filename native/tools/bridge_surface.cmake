# Writes the C++ header of the bridge surface from its one declaration, the JSON file the page
# is typed by too: every command with how it runs and its body bound, the shell's own
# operations, and the bounds of a command's JSON arguments and of a shell operation's, which the
# page checks a body against before sending it. The argument kinds are checked here; the bodies read the keys through Args, and the
# bridge's contract test calls each command with them. The command table is built from the lists
# this defines: it holds no name the declaration does not, and a declared command without a body
# fails the build.
# It also writes the read bounds, the largest files the shell reads back whole (as bytes and as
# text), into a header of their own for the file commands, which the page's records are bounded by.
#   cmake -DSURFACE=<bridgeSurface.json> -DOUT=<header> -DREADS_OUT=<header> -P bridge_surface.cmake

cmake_minimum_required(VERSION 3.25)

file(READ "${SURFACE}" json)

# The argument kinds the native reader knows (Args in bridge/bridge.h).
set(kinds "text" "text?" "boolean" "u64" "u64?" "usize" "i32" "texts" "textMap")

# Fails on an argument of a kind the reader does not know.
function(check_args group name)
  string(JSON args GET "${json}" ${group} ${name} args)
  string(JSON count LENGTH "${args}")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON key MEMBER "${args}" ${i})
      string(JSON kind GET "${args}" ${key})
      if(NOT kind IN_LIST kinds)
        message(FATAL_ERROR "${SURFACE}: ${name}.${key} has the unknown kind \"${kind}\"")
      endif()
    endforeach()
  endif()
endfunction()

# Fails unless `value` (a body bound) is a whole number of bytes above zero.
function(check_bound what value)
  if(NOT value MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${SURFACE}: ${what} is not a number of bytes above zero: \"${value}\"")
  endif()
endfunction()

string(JSON json_bound ERROR_VARIABLE no_json_bound GET "${json}" bodyBounds json)
string(JSON shell_bound ERROR_VARIABLE no_shell_bound GET "${json}" bodyBounds shell)
if(no_json_bound OR no_shell_bound)
  message(FATAL_ERROR "${SURFACE}: bodyBounds must give json and shell")
endif()
check_bound("bodyBounds.json" "${json_bound}")
check_bound("bodyBounds.shell" "${shell_bound}")
string(JSON bytes_bound ERROR_VARIABLE no_bytes_bound GET "${json}" readBounds bytes)
string(JSON text_bound ERROR_VARIABLE no_text_bound GET "${json}" readBounds text)
if(no_bytes_bound OR no_text_bound)
  message(FATAL_ERROR "${SURFACE}: readBounds must give bytes and text")
endif()
check_bound("readBounds.bytes" "${bytes_bound}")
check_bound("readBounds.text" "${text_bound}")

set(commands "")
string(JSON count LENGTH "${json}" commands)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name MEMBER "${json}" commands ${i})
  string(LENGTH "${name}" length)
  # find_command's window: names outside it are never looked up.
  if(NOT name MATCHES "^[a-z][a-z0-9_]*$" OR length LESS 7 OR length GREATER 24)
    message(FATAL_ERROR "${SURFACE}: the command name \"${name}\" is not 7 to 24 of a-z, 0-9 and _")
  endif()
  string(JSON mode GET "${json}" commands ${name} mode)
  if(mode STREQUAL "sync")
    set(mode Sync)
  elseif(mode STREQUAL "async")
    set(mode Async)
  else()
    message(FATAL_ERROR "${SURFACE}: ${name} has the unknown mode \"${mode}\"")
  endif()
  string(JSON max_body ERROR_VARIABLE no_bound GET "${json}" commands ${name} maxBody)
  if(no_bound)
    set(max_body kJsonBodyLimit)
  else()
    check_bound("${name}.maxBody" "${max_body}")
  endif()
  check_args(commands ${name})
  string(APPEND commands "    X(${name}, ${mode}, ${max_body}) \\\n")
endforeach()

set(operations "")
string(JSON count LENGTH "${json}" shell)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON name MEMBER "${json}" shell ${i})
  if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
    message(FATAL_ERROR "${SURFACE}: the shell operation name \"${name}\" is not of a-z, 0-9 and _")
  endif()
  check_args(shell ${name})
  string(APPEND operations "    X(${name}) \\\n")
endforeach()

set(header "// Generated from web/backend/bridgeSurface.json by native/tools/bridge_surface.cmake: edit
// the declaration, not this file.
#pragma once

// The body bounds, in bytes: a command's JSON arguments (unless the command has its own) and a
// shell operation's.
#define PELMORA_BRIDGE_JSON_BODY_LIMIT ${json_bound}
#define PELMORA_BRIDGE_SHELL_BODY_LIMIT ${shell_bound}

// X(name, mode, body bound) for each command.
#define PELMORA_BRIDGE_COMMANDS(X) \\
${commands}
// X(name) for each shell operation.
#define PELMORA_BRIDGE_SHELL_OPERATIONS(X) \\
${operations}
")

file(WRITE "${OUT}" "${header}")

file(WRITE "${READS_OUT}" "// Generated from web/backend/bridgeSurface.json by native/tools/bridge_surface.cmake: edit
// the declaration, not this file.
#pragma once

// The largest files read back whole, in bytes: as bytes and as text. The page bounds the
// records it writes by the same figures.
#define PELMORA_BYTE_READ_BOUND ${bytes_bound}
#define PELMORA_TEXT_READ_BOUND ${text_bound}
")
