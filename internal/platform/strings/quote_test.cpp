/*
 * Checks the escapes of Quote and the code point counts of RuneCount against fixed tables of
 * inputs.
 */
#include "internal/platform/strings/quote.hpp"

#include <gtest/gtest.h>

namespace ovrin::strings {
namespace {

TEST(Quote, EscapesLikeAPrintfQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL input passes its length, since a plain literal would stop before the zero byte. Split
  // literals keep following letters out of a hex escape.
  const Case cases[] = {
      {"smart", R"("smart")"},
      {"", R"("")"},
      {"SMART \"x\" \\", R"("SMART \"x\" \\")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x7f", R"("\x7f")"},
      {"Zoë 数据库", "\"Zoë 数据库\""},
      {"\xff" "ab", R"("\xffab")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {" lead", R"(" lead")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(RuneCount, CountsCodePoints) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("数据库"), 3u);
  EXPECT_EQ(RuneCount("a\xff" "b"), 3u);
}

}  // namespace
}  // namespace ovrin::strings
