#include "internal/platform/strings/trim.hpp"

#include <gtest/gtest.h>

namespace ovrin::strings {
namespace {

TEST(TrimSpace, TrimsAsciiAndUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" insight ", "insight"},
      {"\t\r\n\v\finsight\n", "insight"},
      {"\u00a0insight\u3000", "insight"},           // no-break and ideographic space
      {"\u2003in sight\u2009", "in sight"},          // inner blanks stay
      {"\u200binsight", "\u200binsight"},            // zero-width space is not white space
      {"\xff insight \xfe", "\xff insight \xfe"},    // invalid bytes are kept as they are
      {"\xe3\x80 x", "\xe3\x80 x"},                  // a cut-off sequence is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace ovrin::strings
