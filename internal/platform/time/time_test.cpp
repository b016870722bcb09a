/*
 * Checks duration and timestamp text in both directions. Durations are parsed from a table of
 * valid and malformed texts, and formatted values must parse back to the same count. Timestamps
 * are parsed and printed again, which shows zone conversion and the dropping of zeros in one step.
 */
#include "internal/platform/time/time.hpp"

#include <gtest/gtest.h>

namespace ovrin::timeutil {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    std::optional<Duration> want;
  };
  // The two longest numbers sit exactly on the int64 limits, and the same magnitude that is valid
  // with a minus sign is refused without it. "1sm" fails because the unit is taken as the whole
  // run "sm", and 3000000h because it exceeds the range.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"2s", 2s},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"90s", 90s},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"10ns", 10ns},
      {".5s", 500ms},
      {"5.s", 5s},
      {"-1m", -1min},
      {"+3s", 3s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
      // malformed
      {"5", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1d", std::nullopt},
      {" 5s", std::nullopt},
      {"5s ", std::nullopt},
      {"1sm", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"3000000h", std::nullopt},
      {"--1s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
  }
}

TEST(Duration, FormatReadsBack) {
  struct Case {
    Duration d;
    const char* want;
  };
  const Case cases[] = {{0ns, "0s"},          {2s, "2s"},         {90s, "1m30s"},
                        {1h, "1h0m0s"},       {1500ms, "1.5s"},   {1500us, "1.5ms"},
                        {1500ns, "1.5\xC2\xB5s"}, {7ns, "7ns"},   {-2s, "-2s"},
                        {2h + 45min + 500ms, "2h45m0.5s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    EXPECT_EQ(ParseDuration(c.want), c.d) << c.want;
  }
}

TEST(Time, RFC3339RoundTripsAndDropsTrailingZeros) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The 1969 case has a negative second count with a positive fraction: it is stored as -1 seconds
  // and 900000000 nanos.
  const Case cases[] = {
      {"2026-12-14T05:11:23Z", "2026-12-14T05:11:23Z"},
      {"2026-12-14T05:11:23.500Z", "2026-12-14T05:11:23.5Z"},
      {"2026-12-14T05:11:23.123456789Z", "2026-12-14T05:11:23.123456789Z"},
      {"2026-12-14T07:11:23+02:00", "2026-12-14T05:11:23Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // Ends the test on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out);
  }
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  // In order: month out of range, day not in the month, blank in place of T, no zone, point
  // without digits, and text after the zone.
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-14 05:11:23Z",
                          "2026-12-14T05:11:23", "2026-12-14T05:11:23.Z", "2026-12-14T05:11:23Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace ovrin::timeutil
