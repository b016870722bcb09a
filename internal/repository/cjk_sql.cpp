/*
 * Assembles the SQL text for searching CJK content in PostgreSQL. The code-point ranges become
 * bracket expressions, which go into regexp_replace calls over the content column; the index
 * statement embeds the same character expression that searches use.
 */
#include "internal/repository/cjk_sql.hpp"

#include <fmt/format.h>

#include "internal/platform/strings/cjk.hpp"

namespace ovrin::repository {

namespace {

// The ranges as the body of a bracket expression of PostgreSQL's regular
// expressions, written for an E'' literal (backslashes doubled).
std::string BracketBody(std::span<const strings::RuneRange> ranges) {
  const auto rune = [](std::uint32_t r) {
    return r <= 0xFFFF ? fmt::format("\\\\u{:04x}", r) : fmt::format("\\\\U{:08x}", r);
  };
  std::string out;
  for (const auto& range : ranges) {
    out += rune(range.first);
    if (range.last != range.first) out += "-" + rune(range.last);
  }
  return out;
}

}  // namespace

const std::string& CJKCharsExpression() {
  // Built once, on the first call; the NULL delimiter makes string_to_array split the remaining
  // text into single characters.
  static const std::string expr = "string_to_array(regexp_replace(content, E'[^" +
                                  BracketBody(strings::CJKWordRanges()) + "]+', '', 'g'), NULL)";
  return expr;
}

const std::string& CJKStrippedContent() {
  static const std::string expr = "regexp_replace(content, E'[" +
                                  BracketBody(strings::CJKWordRanges()) +
                                  BracketBody(strings::CJKSeparatorRanges()) + "]+', ' ', 'g')";
  return expr;
}

const std::string& CJKCharsIndexStatement() {
  static const std::string statement =
      "CREATE INDEX IF NOT EXISTS idx_memory_content_cjk ON memories USING gin (" +
      CJKCharsExpression() + ")";
  return statement;
}

std::string TextArrayLiteral(const std::vector<std::string>& values) {
  std::string out = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += '"';
    for (const char c : values[i]) {
      // A quote or backslash inside a value would end or alter the element, so a"b becomes "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace ovrin::repository
