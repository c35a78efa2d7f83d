# Embeds one text file in the program as the body of a function returning std::string_view,
# declared in HEADER. Run as
#   cmake -DIN=<file> -DOUT=<.cpp> -DFUNCTION=<name in namespace pelmora> -DHEADER=<header> -P embed_text.cmake
# The text is written as bytes, so nothing in it can end a string literal early.
cmake_minimum_required(VERSION 3.25)

file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "${IN} is empty")
endif()
# Sixteen bytes to a line.
set(bytes "")
foreach(at RANGE 0 ${digits} 32)
  string(SUBSTRING "${hex}" ${at} 32 line)
  if(NOT line STREQUAL "")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," line "${line}")
    string(APPEND bytes "    ${line}\n")
  endif()
endforeach()
file(WRITE "${OUT}.tmp"
     "// Generated from ${IN} by embed_text.cmake; do not edit.\n"
     "#include \"${HEADER}\"\n\n"
     "namespace pelmora {\n\n"
     "namespace {\n"
     "constexpr char kText[] = {\n${bytes}};\n"
     "}  // namespace\n\n"
     "std::string_view ${FUNCTION}() { return {kText, sizeof kText}; }\n\n"
     "}  // namespace pelmora\n")
# Replaced, never rewritten in place: a build stopped halfway leaves the old file whole. The
# same text leaves the old file untouched, so a page build that changed no script compiles nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  file(READ "${OUT}.tmp" new)
  if(old STREQUAL new)
    file(REMOVE "${OUT}.tmp")
    return()
  endif()
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
