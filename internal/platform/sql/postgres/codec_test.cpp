/*
 * Pins the codec's conversions at their limits by table: each row pairs an input with the exact
 * value wanted, or with nullopt where the codec must refuse it. Times are checked in three
 * directions, read from text, written as text and read from binary, against the same bounds of
 * year 1 and year 9999. The last test fills a Params and reads back the parallel arrays that libpq
 * would be given.
 */
#include "internal/platform/sql/postgres/codec.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ovrin::sql::postgres {
namespace {

using timeutil::Time;

// What the server prints is covered end to end by the driver tests; these
// are the forms it prints rarely or never, which must be refused rather
// than misread.
TEST(ParseTimestamp, ReadsOffsetsAndRefusesWhatTimeCannotHold) {
  // The offset is subtracted to reach UTC: 03:43:20 at +05:30 is 22:13:20 the day before, and
  // 23:40:28 at -00:19:32 is midnight starting 1900. The fraction ends up in nanoseconds, so
  // .000001 is 1000.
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
  // Digits past the microsecond are cut, not rounded: 999999999 ns in the second before 1970
  // prints .999999 and does not carry into 1970.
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

// Binary forms: the edges of time the text reader refuses too, and values
// whose size does not match their type (refused, never misread).
TEST(DecodeBinaryValue, ReadsTheEdgesAndRefusesWrongSizes) {
  // Builds the eight bytes in network order, lowest byte last. The shift is done unsigned so that
  // a negative value needs no sign handling.
  const auto be64 = [](std::int64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) >> 8)) {
      out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
    }
    return out;
  };
  // Binary timestamps count microseconds from 2000-01-01, which is 946684800 seconds after the
  // Unix epoch; subtracting this turns Unix microseconds into the wire's count.
  constexpr std::int64_t kMicros2000 = 946684800LL * 1000000;
  // An integer's width comes from its byte count, so ff fe is the 16-bit -2 while three bytes fit
  // no width. The good vector holds count 1, a zero and 3f800000, which is 1.0; the next claims
  // two values but carries one.
  const struct {
    BinaryKind kind;
    std::string bytes;
    std::optional<Value> want;
  } cases[] = {
      {BinaryKind::kTimestamp, be64(0), Value(Time::FromUnix(946684800))},
      {BinaryKind::kTimestamp, be64(-1), Value(Time::FromUnix(946684799, 999999000))},
      {BinaryKind::kTimestamp, be64(-62135596800LL * 1000000 - kMicros2000), Value(Time())},
      {BinaryKind::kTimestamp, be64(-62135596800LL * 1000000 - kMicros2000 - 1), std::nullopt},  // BC
      {BinaryKind::kTimestamp, be64(253402300800LL * 1000000 - kMicros2000), std::nullopt},      // year 10000
      {BinaryKind::kTimestamp, be64(std::numeric_limits<std::int64_t>::max()), std::nullopt},    // infinity
      {BinaryKind::kTimestamp, be64(std::numeric_limits<std::int64_t>::min()), std::nullopt},
      {BinaryKind::kTimestamp, std::string(4, '\0'), std::nullopt},
      {BinaryKind::kInt, std::string("\xff\xfe", 2), Value(-2)},
      {BinaryKind::kInt, std::string(3, '\0'), std::nullopt},
      {BinaryKind::kBool, "", std::nullopt},
      {BinaryKind::kJsonb, "\x01{}", Value("{}")},
      {BinaryKind::kJsonb, "\x02{}", std::nullopt},  // a version we do not know
      {BinaryKind::kUuid, std::string(15, '\0'), std::nullopt},
      {BinaryKind::kVector, std::string("\0\x01\0\0\x3f\x80\0\0", 8), Value(FloatVector{{1.0F}})},
      {BinaryKind::kVector, std::string("\0\x02\0\0\x3f\x80\0\0", 8), std::nullopt},
      {BinaryKind::kVector, std::string(2, '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto got = DecodeBinaryValue(c.kind, 0, c.bytes);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(DecodeBytea, ReadsHexAndEscapeFormsAndRefusesMalformed) {
  // The literal is split because \xffA would be read as one longer hex escape, and the explicit
  // length keeps the leading NUL.
  EXPECT_EQ(DecodeBytea("\\x00ff41"), std::string("\0\xff"
                                                  "A",
                                                  3));
  EXPECT_EQ(DecodeBytea("\\x"), std::string());
  EXPECT_EQ(DecodeBytea("a\\\\b\\000\\377"), std::string("a\\b\0\xff", 5));
  // In turn: an odd digit count, no hex digits, no octal digit, two octal digits instead of three,
  // and octal 400, which is 256 and overflows a byte.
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
  // A null pointer is how libpq is told of SQL NULL.
  EXPECT_EQ(p.Values()[0], nullptr);
  EXPECT_STREQ(p.Values()[1], "-5");
  EXPECT_STREQ(p.Values()[2], "0.1");
  EXPECT_STREQ(p.Values()[3], "t");
  EXPECT_STREQ(p.Values()[4], "t");
  EXPECT_EQ(p.Types()[5], oid::kBytea);
  // Format 1 marks binary, where libpq goes by the length; these bytes start with a NUL and would
  // otherwise seem empty.
  EXPECT_EQ(p.Formats()[5], 1);
  EXPECT_EQ(p.Lengths()[5], 2);
  EXPECT_STREQ(p.Values()[6], "1970-01-01 00:00:00.000000+00");
  EXPECT_EQ(p.Types()[4], oid::kUnknown);

  const std::vector<Value> nul{"ok", std::string("a\0b", 3)};
  auto st = p.Bind(nul);
  ASSERT_FALSE(st.has_value());
  // The message names the argument as the statement does, counting from 1.
  EXPECT_NE(st.error().Message().find("$2"), std::string::npos);
}

}  // namespace
}  // namespace ovrin::sql::postgres
