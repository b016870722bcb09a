/*
 * Pins down three promises of the history cursor: encoding and decoding give back the same
 * position, malformed text yields no position, and Before is a strict newest-first order.
 */
#include "internal/repository/history_cursor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrin::repository {
namespace {

TEST(HistoryCursorTest, APositionComesBackAsItWent) {
  const HistoryPosition cases[] = {
      {timeutil::Time::FromUnix(1767225600, 123456000), 42, "0b6f7c2e-1d2a-4c3b-9e8f-7a6b5c4d3e2f"},
      {timeutil::Time::FromUnix(0, 0), 0, "id.with.dots"},  // a row shown as its only version
      {timeutil::Time(), 9007199254740993, "x"},            // the zero time, a seq past a double's precision
  };
  for (const auto& p : cases) {
    const std::string cursor = EncodeHistoryCursor(p);
    // The text may hold only lower-case hex digits and the prefix's h, so it needs no escaping in
    // a URL.
    EXPECT_EQ(cursor.find_first_not_of("0123456789abcdefh"), std::string::npos) << cursor;
    const auto back = DecodeHistoryCursor(cursor);
    ASSERT_TRUE(back) << cursor;
    EXPECT_EQ(back->changedAt, p.changedAt);
    EXPECT_EQ(back->seq, p.seq);
    EXPECT_EQ(back->memoryID, p.memoryID);
  }
}

TEST(HistoryCursorTest, TextNoCursorWasMadeFromIsRefused) {
  const auto hex = [](std::string_view plain) {
    std::string out = "h1";
    for (const char ch : plain) {
      const auto c = static_cast<unsigned char>(ch);
      out.push_back("0123456789abcdef"[c >> 4]);
      out.push_back("0123456789abcdef"[c & 0xf]);
    }
    return out;
  };
  // Some cases break the hex and others the fields inside it: the cut to 9 characters leaves 7
  // digits after h1, an odd count, and the long run of nines is past a signed 64-bit integer.
  const std::string cases[] = {
      "", "h1", "h2" + hex("1.0.1.a").substr(2), hex("1.0.1.a").substr(0, 9), "h1zz",
      hex("1.0.1."),            // no memory id
      hex("1.0.a"),             // a field missing
      hex("1.1000000000.1.a"),  // nanos out of range
      hex("1.0.-1.a"),          // negative seq
      hex("x.0.1.a"), hex("1..1.a"), hex("99999999999999999999.0.1.a"),
      "H1" + hex("1.0.1.a").substr(2),  // hex digits are lower case
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeHistoryCursor(c)) << c;
}

TEST(HistoryCursorTest, OrderIsNewestFirstThenLaterWrittenThenMemoryID) {
  const timeutil::Time t1 = timeutil::Time::FromUnix(100, 5);
  const timeutil::Time t0 = timeutil::Time::FromUnix(100, 4);
  EXPECT_TRUE(Before({t1, 1, "a"}, {t0, 9, "z"}));
  EXPECT_TRUE(Before({t1, 2, "a"}, {t1, 1, "z"}));
  EXPECT_TRUE(Before({t1, 0, "b"}, {t1, 0, "a"}));
  // Of two equal positions neither comes before the other, the strictness that sorting needs and
  // that keeps a page from repeating its cursor's entry.
  EXPECT_FALSE(Before({t1, 0, "a"}, {t1, 0, "a"}));
}

}  // namespace
}  // namespace ovrin::repository
