#include "internal/platform/strings/truncate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrin::strings {
namespace {

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

TEST(TruncateRunes, CountsCodePointsNotBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const std::string e = "\xC3\xA9";         // é, two bytes
  const std::string han = "\xE4\xB8\xAD";   // 中, three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // four bytes
  const Case cases[] = {
      {"empty", "", 0, ""},
      {"empty limit cuts everything", "abc", 0, "..."},
      {"ascii at the limit", "abcde", 5, "abcde"},
      {"ascii one past", "abcdef", 5, "abcde..."},
      // 5 characters in 10 bytes: within a limit of 5 although longer in bytes.
      {"two-byte at the limit", Repeat(e, 5), 5, Repeat(e, 5)},
      {"two-byte one past", Repeat(e, 6), 5, Repeat(e, 5) + "..."},
      {"three-byte one past", Repeat(han, 4), 3, Repeat(han, 3) + "..."},
      {"four-byte kept whole", "a" + emoji + "b", 2, "a" + emoji + "..."},
      // An invalid byte counts as one and is kept as it is.
      {"invalid byte counts as one", "a\xFF" "bc", 2, "a\xFF..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TruncateRunes(c.in, c.limit), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ovrin::strings
