#include "internal/platform/sql/postgres/codec.hpp"

#include <gtest/gtest.h>

namespace ovrin::sql::postgres {
namespace {

using timeutil::Time;

// What the server prints is covered end to end by the driver tests; these
// are the forms it prints rarely or never, which must be refused rather
// than misread.
TEST(ParseTimestamp, ReadsOffsetsAndRefusesWhatTimeCannotHold) {
  const struct {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2023-11-14 22:13:20+00", Time::FromUnix(1700000000)},
      {"2023-11-14 22:13:20.5", Time::FromUnix(1700000000, 500000000)},
      {"2023-11-15 03:43:20.000001+05:30", Time::FromUnix(1700000000, 1000)},
      {"1899-12-31 23:40:28-00:19:32", Time::FromUnix(-2208988800)},
      {"0001-01-01 00:00:00+00", Time()},
      {"infinity", std::nullopt},
      {"-infinity", std::nullopt},
      {"0044-03-15 12:00:00+00 BC", std::nullopt},
      {"12000-01-01 00:00:00+00", std::nullopt},
      {"2023-02-29 00:00:00+00", std::nullopt},
      {"2023-01-01 24:00:00+00", std::nullopt},
      {"2023-01-01 00:00:00.+00", std::nullopt},
      {"2023-01-01 00:00:00+5", std::nullopt},
      {"2023-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTimestamp(c.text), c.want) << c.text;
  }
}

TEST(AppendTimestamp, WritesMicrosecondsInUTC) {
  const struct {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01 00:00:00.000000+00"},
      {Time::FromUnix(-1, 999999999), "1969-12-31 23:59:59.999999+00"},
      {Time::FromUnix(253402300799, 1000), "9999-12-31 23:59:59.000001+00"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTimestamp(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

TEST(DecodeBytea, ReadsHexAndEscapeFormsAndRefusesMalformed) {
  EXPECT_EQ(DecodeBytea("\\x00ff41"), std::string("\0\xff"
                                                  "A",
                                                  3));
  EXPECT_EQ(DecodeBytea("\\x"), std::string());
  EXPECT_EQ(DecodeBytea("a\\\\b\\000\\377"), std::string("a\\b\0\xff", 5));
  for (const char* bad : {"\\x0", "\\xzz", "\\9", "\\12", "\\400"}) {
    EXPECT_EQ(DecodeBytea(bad), std::nullopt) << bad;
  }
}

TEST(Params, LaysOutEachKindAndRefusesNulInText) {
  Params p;
  const std::vector<Value> args{
      Value(), std::int64_t{-5}, 0.1, true, "t", Bytes{std::string("\0a", 2)}, Time::FromUnix(0)};
  ASSERT_TRUE(p.Bind(args));
  ASSERT_EQ(p.Count(), 7);
  EXPECT_EQ(p.Values()[0], nullptr);
  EXPECT_STREQ(p.Values()[1], "-5");
  EXPECT_STREQ(p.Values()[2], "0.1");
  EXPECT_STREQ(p.Values()[3], "t");
  EXPECT_STREQ(p.Values()[4], "t");
  EXPECT_EQ(p.Types()[5], oid::kBytea);
  EXPECT_EQ(p.Formats()[5], 1);
  EXPECT_EQ(p.Lengths()[5], 2);
  EXPECT_STREQ(p.Values()[6], "1970-01-01 00:00:00.000000+00");
  EXPECT_EQ(p.Types()[4], oid::kUnknown);

  const std::vector<Value> nul{"ok", std::string("a\0b", 3)};
  auto st = p.Bind(nul);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("$2"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::sql::postgres
