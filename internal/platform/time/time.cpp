/*
 * Converts instants and durations to and from text with integer arithmetic, except for the
 * fraction of a parsed duration. Instants are held as Unix seconds plus a nanosecond part that
 * FromUnix brings into 0..999999999; parsing and the system clock both end there, so equal
 * instants have equal fields. Formatting splits the seconds into a day count and a second of the
 * day. Durations are handled as an unsigned magnitude with a separate sign, so that the most
 * negative value can be read and written too.
 */
#include "internal/platform/time/time.hpp"

#include <array>
#include <limits>

namespace ovrin::timeutil {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Collects digits lowest first and then emits them reversed, padded with zeros to width: 7 with
// width 2 becomes 07. The value must not be negative; the buffer holds the 19 digits of the
// largest int64.
void AppendDigits(std::string& out, std::int64_t value, int width) {
  std::array<char, 20> buf{};
  int n = 0;
  do {
    buf[static_cast<std::size_t>(n++)] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0) out.push_back(buf[static_cast<std::size_t>(--n)]);
}

// Checks the bounds before reading, so callers may pass a position past the end. On failure value
// may hold a partial number and must not be used.
bool ReadDigits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() { return FromSysTime(std::chrono::system_clock::now()); }

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  t.seconds_ = seconds + nanos / kNanosPerSecond;
  t.nanos_ = static_cast<std::int32_t>(nanos % kNanosPerSecond);
  // Division truncates toward zero, so a negative remainder borrows one second: 0 seconds and -1
  // nanos become -1 seconds and 999999999 nanos. The defaulted comparisons depend on this single
  // form.
  if (t.nanos_ < 0) {
    t.nanos_ += static_cast<std::int32_t>(kNanosPerSecond);
    t.seconds_ -= 1;
  }
  return t;
}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    secs -= 1;
  }
  return FromUnix(secs, static_cast<std::int32_t>(rem));
}

void AppendDateTime(std::string& out, const Time& t, char separator) {
  std::int64_t secs = t.UnixSeconds();
  std::int64_t day_count = secs / 86400;
  std::int64_t sod = secs % 86400;
  // Moves times before 1970 to the start of their own day: -1 second gives day -1 and second
  // 86399, which is 1969-12-31 23:59:59.
  if (sod < 0) {
    sod += 86400;
    day_count -= 1;
  }
  const year_month_day ymd{sys_days{days{day_count}}};
  AppendDigits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back(separator);
  AppendDigits(out, sod / 3600, 2);
  out.push_back(':');
  AppendDigits(out, sod / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, sod % 60, 2);
}

void AppendRFC3339Nano(std::string& out, const Time& t) {
  AppendDateTime(out, t, 'T');
  // Zero must be kept out of the loop below, which would never end on it. Width shrinks with each
  // dropped zero, so 50000000 becomes 5 with width 2 and prints as .05.
  if (std::int32_t nanos = t.Nanos(); nanos != 0) {
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(out, nanos, width);
  }
  out.push_back('Z');
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out;
  out.reserve(35);
  AppendRFC3339Nano(out, t);
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes before the direct indexing that follows it. Twenty characters are the 19
  // of date and time plus at least one for the zone, which also makes the read of text[19] further
  // down valid.
  if (!ReadDigits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !ReadDigits(text, 5, 2, month) || text[7] != '-' || !ReadDigits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't') || !ReadDigits(text, 11, 2, hour) ||
      text[13] != ':' || !ReadDigits(text, 14, 2, minute) || text[16] != ':' ||
      !ReadDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // The calendar check refuses days such as February 30. A leap second written as 60 is refused as
  // well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut and not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: .5 is read as 5 with one digit and becomes
    // 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!ReadDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !ReadDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign is read before pos moves past the zone. The offset is subtracted later, so
    // 07:11:23+02:00 turns into 05:11:23 UTC.
    offset = (std::int64_t{oh} * 3600 + std::int64_t{om} * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t secs = day_count * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offset;
  return Time::FromUnix(secs, static_cast<std::int32_t>(nanos));
}

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// A unit must equal a whole name, so "m" and "ms" cannot be confused and the order of entries does
// not matter.
constexpr std::array<Unit, 8> kUnits{{{"ns", 1},
                                      {"us", 1'000},
                                      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
                                      {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
                                      {"ms", 1'000'000},
                                      {"s", 1'000'000'000},
                                      {"m", 60'000'000'000},
                                      {"h", 3'600'000'000'000}}};

}  // namespace

std::optional<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are zero too.
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;

  // This is 2^63, one more than the largest int64, because a negative duration can reach that
  // magnitude. Positive totals are held to one less at the end.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    // Integer part, checked for overflow.
    std::uint64_t whole = 0;
    bool any_digit = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Guards the multiplication: the largest value let through, times ten plus nine, still fits
      // in 64 unsigned bits, and the next check compares it with kMax.
      if (whole > (kMax - 1) / 10) return std::nullopt;
      whole = whole * 10 + static_cast<std::uint64_t>(s[0] - '0');
      if (whole > kMax) return std::nullopt;
      s.remove_prefix(1);
      any_digit = true;
    }
    // Fraction, kept as a value and a scale; digits beyond precision ignored.
    std::uint64_t frac = 0;
    double scale = 1;
    bool overflowed_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (!overflowed_frac) {
          if (frac > (kMax - 1) / 10) {
            overflowed_frac = true;
          } else {
            frac = frac * 10 + static_cast<std::uint64_t>(s[0] - '0');
            scale *= 10;
          }
        }
        s.remove_prefix(1);
        any_digit = true;
      }
    }
    // Accepts "5." and ".5" but not a lone point.
    if (!any_digit) return std::nullopt;

    // The unit is the run up to the next number; it must be one of the known names.
    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && (s[unit_len] < '0' || s[unit_len] > '9')) {
      ++unit_len;
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == s.substr(0, unit_len)) unit = &u;
    }
    if (unit == nullptr) return std::nullopt;
    s.remove_prefix(unit_len);

    if (whole > kMax / unit->nanos) return std::nullopt;
    std::uint64_t value = whole * unit->nanos;
    // For 1.5h the fraction is 5 with scale 10, which adds 5 * 360000000000 nanoseconds, or 30
    // minutes. Anything below a nanosecond is cut off.
    if (frac > 0) {
      value += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                          (static_cast<double>(unit->nanos) / scale));
      if (value > kMax) return std::nullopt;
    }
    total += value;
    if (total > kMax) return std::nullopt;
  }
  if (negative) return Duration(static_cast<std::int64_t>(0 - total));  // two's complement wrap
  if (total > kMax - 1) return std::nullopt;
  return Duration(static_cast<std::int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec just before buf[w], dropping trailing
// zeros (and the point when nothing is left); returns the new w and v / 10^prec.
std::size_t FormatFraction(std::array<char, 32>& buf, std::size_t w, std::uint64_t v, int prec,
                           std::uint64_t& rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    // Once a nonzero digit is seen, all later ones are written, so inner zeros survive: 1050 with
    // prec 3 gives .05 and leaves 1.
    print = print || digit != '0';
    if (print) buf[--w] = digit;
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

// Writes at least one digit, so zero appears as 0.
std::size_t FormatInt(std::array<char, 32>& buf, std::size_t w, std::uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Negating after the cast to unsigned gives 2^63 for the most negative count, which has no
  // positive int64 counterpart.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  // Filled from the end, like the reading order reversed: "1h2m3.5s".
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  if (u < 1'000'000'000) {
    // Below one second use the smallest unit that keeps a leading digit.
    int prec = 0;
    buf[--w] = 's';
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The buffer fills backwards, so the second byte of the character goes in first.
      buf[--w] = '\xB5';  // "µ" in UTF-8 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // u is passed by value as the input and by reference for the quotient, so on return it holds
    // the whole units for FormatInt.
    w = FormatFraction(buf, w, u, prec, u);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9, u);
    w = FormatInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    // Larger units appear only when reached, but smaller ones are then kept even at zero: 90s
    // gives 1m30s and one hour gives 1h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace ovrin::timeutil
