# Script mode: turns a text file into a C++ source with one function that
# returns the file's bytes, so templates stay readable files in the tree and
# ship inside the binary.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P EmbedText.cmake
# Every byte is written as a \x escape: no delimiter or character in the
# template can end the literal early, whatever it contains.
foreach(var INPUT OUTPUT NAMESPACE FUNCTION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "EmbedText.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
# 32 bytes to a line, then each byte pair as an escape.
string(REPEAT "[0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\"\n    \"" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" body "${hex}")

file(RELATIVE_PATH source_name "${CMAKE_CURRENT_LIST_DIR}/.." "${INPUT}")
set(content "// Generated from ${source_name} at build time; edit that file instead.

#include <string_view>

namespace ${NAMESPACE} {

namespace {
constexpr char kText[] =
    \"${body}\";
static_assert(sizeof(kText) - 1 == ${byte_count});
}  // namespace

std::string_view ${FUNCTION}() { return {kText, sizeof(kText) - 1}; }

}  // namespace ${NAMESPACE}
")
# Rewrite only on change, so an unchanged template does not recompile.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${content}" @ONLY)
