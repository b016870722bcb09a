#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::timeutil {

// An instant with nanosecond precision over the whole range of years 1 to
// 9999. The default value is the zero instant 0001-01-01T00:00:00Z, which is
// what an unset timestamp looks like on the wire.
class Time {
 public:
  constexpr Time() = default;
  static Time Now();
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);
  static Time FromSysTime(std::chrono::system_clock::time_point tp);

  [[nodiscard]] constexpr std::int64_t UnixSeconds() const { return seconds_; }
  [[nodiscard]] constexpr std::int32_t Nanos() const { return nanos_; }
  [[nodiscard]] bool IsZero() const { return *this == Time(); }

  friend constexpr bool operator==(const Time&, const Time&) = default;
  friend constexpr auto operator<=>(const Time&, const Time&) = default;

 private:
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t seconds_ = kZeroUnixSeconds;
  std::int32_t nanos_ = 0;
};

// Appends the UTC calendar date and time of day, "2026-12-14T05:11:23" with
// separator 'T' (or ' ' for SQL), without fraction or zone.
void AppendDateTime(std::string& out, const Time& t, char separator);

// Appends the instant as RFC 3339 in UTC with up to nine fractional digits,
// trailing zeros dropped: 2026-12-14T05:11:23.5Z.
void AppendRFC3339Nano(std::string& out, const Time& t);
std::string FormatRFC3339Nano(const Time& t);

// Reads RFC 3339 text with optional fraction and a "Z" or +hh:mm zone.
std::optional<Time> ParseRFC3339(std::string_view text);

using Duration = std::chrono::nanoseconds;

// Reads a duration such as "300ms", "-1.5h" or "2h45m"; units ns, us (µs, μs),
// ms, s, m, h. The bare "0" is zero; a number without a unit is malformed.
std::optional<Duration> ParseDuration(std::string_view text);

// Writes a duration the way ParseDuration reads it: "2s", "1m30s", "1.5ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace ovrin::timeutil
