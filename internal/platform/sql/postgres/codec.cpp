/*
 * Converts between Value and PostgreSQL's wire forms in both directions. Going out, Params::Bind
 * turns a list of values into the parallel arrays of types, pointers, lengths and formats that
 * libpq takes: byte strings and vectors travel as binary, other values as text. Coming back, text
 * is decoded by its type Oid in DecodeValue, and binary by a BinaryKind in DecodeBinaryValue. The
 * pointers Bind leaves refer partly to the caller's values and partly to scratch_, so both must
 * stay unchanged until libpq has taken them.
 */
#include "internal/platform/sql/postgres/codec.hpp"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ovrin::sql::postgres {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Unix time gives every day this length; there are no leap seconds, and ParseTimestamp refuses a
// second of 60.
constexpr std::int64_t kSecondsPerDay = 86400;

// Pads on the left to at least width characters; a longer number is written whole, and width 0
// means no padding. 42 at width 6 gives 000042. The zeros go in front of a minus sign, so a width
// above 0 needs v to be non-negative.
void AppendDigits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold any int64
  const auto len = static_cast<int>(end - buf);
  for (int i = len; i < width; ++i) out.push_back('0');
  out.append(buf, end);
}

// NaN and the infinities are written by hand because to_chars spells them nan and inf, while these
// are the names the server itself prints.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
    return;
  }
  // Shortest text that reads back as the same double.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 bytes hold any double's shortest form
  out.append(buf, end);
}

// A small cursor over the server's output.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  [[nodiscard]] bool AtEnd() const { return i_ == s_.size(); }
  [[nodiscard]] char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Take(char c) {
    // Peek returns NUL both at the end and for a real NUL byte, so the AtEnd test keeps Take('\0')
    // from stepping past the end.
    if (Peek() != c || AtEnd()) return false;
    ++i_;
    return true;
  }
  bool Take(std::string_view word) {
    if (s_.substr(i_).substr(0, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // Exactly n digits.
  bool Digits(int n, std::int64_t& out) {
    // On failure the cursor stays after the digits already read and out holds a partial number, so
    // the caller has to give up on the whole text, as ParseTimestamp does.
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (AtEnd() || s_[i_] < '0' || s_[i_] > '9') return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }
  // At least min digits, at most max; returns how many were read.
  int DigitRun(int min, int max, std::int64_t& out) {
    // A digit beyond max is left unread rather than refused here; in ParseTimestamp a tenth
    // fraction digit then fails the final AtEnd test. A larger max than 18 could overflow out.
    out = 0;
    int n = 0;
    while (n < max && !AtEnd() && s_[i_] >= '0' && s_[i_] <= '9') {
      out = out * 10 + (s_[i_++] - '0');
      ++n;
    }
    return n >= min ? n : -1;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The number must fill the whole text: 12a stops before the end and is refused, as are empty text,
// a leading space or plus sign, and a value outside T's range.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T v{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The index counts from 0 while the message counts from 1, as the server numbers its parameters. A
// text parameter reaches libpq as a C string, so an inner NUL would silently cut it short; lengths
// are passed as int, which caps byte strings.
errors::Status CheckValue(const Value& arg, std::size_t index) {
  if (const auto* s = arg.If<std::string>()) {
    if (s->find('\0') != std::string::npos) {
      return errors::Fail("postgres: parameter $" + std::to_string(index + 1) +
                          ": text holds a NUL byte, which PostgreSQL text cannot store");
    }
  } else if (const auto* b = arg.If<Bytes>()) {
    if (b->data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return errors::Fail("postgres: parameter $" + std::to_string(index + 1) + ": bytes too long");
    }
  } else if (const auto* vec = arg.If<FloatVector>()) {
    // The binary form counts dimensions in 16 bits.
    if (vec->values.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
      return errors::Fail("postgres: parameter $" + std::to_string(index + 1) + ": vector has too many dimensions");
    }
  }
  return {};
}

}  // namespace

// Writes a two-byte count, two zero bytes, then four bytes per float, all big-endian; shifting
// makes the result independent of the host's byte order. The single value 1.0 becomes 00 01 00 00
// 3F 80 00 00. DecodeBinaryValue reads the same layout for kVector.
void AppendVectorBinary(std::string& out, const FloatVector& v) {
  const auto put16 = [&out](std::uint16_t x) {
    out.push_back(static_cast<char>(x >> 8));
    out.push_back(static_cast<char>(x & 0xFF));
  };
  // The count must fit 16 bits or it would wrap; Bind ensures this by calling CheckValue first.
  put16(static_cast<std::uint16_t>(v.values.size()));
  put16(0);  // unused
  out.reserve(out.size() + 4 * v.values.size());
  for (const float f : v.values) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    out.push_back(static_cast<char>(bits >> 24));
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    out.push_back(static_cast<char>(bits & 0xFF));
  }
}

// Makes the same checks as Bind without touching the arrays, and stops at the first bad value.
errors::Status Params::Check(std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto st = CheckValue(args[i], i); !st) return st;
  }
  return {};
}

// The given types are used only when there is one per argument; otherwise each type comes from its
// value. Each call overwrites the previous binding, and after a failure the arrays are only partly
// filled and must not be sent.
errors::Status Params::Bind(std::span<const Value> args, std::span<const Oid> types) {
  const std::size_t n = args.size();
  types_.resize(n);
  values_.resize(n);
  lengths_.resize(n);
  formats_.resize(n);
  // npos marks an argument with nothing in scratch_, that is, a NULL or one pointing into the
  // caller's value.
  scratch_at_.assign(n, std::string::npos);
  scratch_.clear();

  for (std::size_t i = 0; i < n; ++i) {
    const Value& arg = args[i];
    types_[i] = types.size() == n ? types[i] : TypeOf(arg);
    values_[i] = nullptr;
    lengths_[i] = 0;
    formats_[i] = 0;
    // Records an offset, not a pointer, because later arguments make scratch_ grow and may move
    // its buffer.
    const auto mark = [&] { scratch_at_[i] = scratch_.size(); };
    if (auto st = CheckValue(arg, i); !st) return st;
    const auto& v = arg.Get();
    if (std::holds_alternative<std::monostate>(v)) {
      continue;  // NULL: a null pointer
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
      // No copy is made. Format 0 is text, which libpq reads up to the terminating NUL, so the
      // length can stay 0.
      values_[i] = s->c_str();
    } else if (const auto* b = std::get_if<Bytes>(&v)) {
      // Format 1 is binary, where libpq goes by the length, so zero bytes inside the data survive.
      values_[i] = b->data.data();
      lengths_[i] = static_cast<int>(b->data.size());
      formats_[i] = 1;
    } else if (const auto* iv = std::get_if<std::int64_t>(&v)) {
      mark();
      AppendDigits(scratch_, *iv, 0);
      // The NUL ends this value for libpq and separates it from the next one in scratch_.
      scratch_.push_back('\0');
    } else if (const auto* d = std::get_if<double>(&v)) {
      mark();
      AppendDouble(scratch_, *d);
      scratch_.push_back('\0');
    } else if (const auto* bv = std::get_if<bool>(&v)) {
      mark();
      scratch_.push_back(*bv ? 't' : 'f');
      scratch_.push_back('\0');
    } else if (const auto* t = std::get_if<timeutil::Time>(&v)) {
      mark();
      AppendTimestamp(scratch_, *t);
      scratch_.push_back('\0');
    } else if (const auto* vec = std::get_if<FloatVector>(&v)) {
      mark();
      const std::size_t before = scratch_.size();
      AppendVectorBinary(scratch_, *vec);
      // A binary value needs its exact length and no closing NUL.
      lengths_[i] = static_cast<int>(scratch_.size() - before);
      formats_[i] = 1;
    }
  }
  // Only now has scratch_ reached its final size, so offsets can become pointers. For the
  // arguments 7, "a" and true it holds 7, NUL, t, NUL, with offsets 0, npos and 2; the middle
  // pointer, already set, is left alone.
  for (std::size_t i = 0; i < n; ++i) {
    if (scratch_at_[i] != std::string::npos) values_[i] = scratch_.data() + scratch_at_[i];
  }
  return {};
}

void AppendTimestamp(std::string& out, const timeutil::Time& t) {
  timeutil::AppendDateTime(out, t, ' ');
  out.push_back('.');
  // The server keeps microseconds, so the rest is cut off, not rounded: 1234567 nanoseconds give
  // 001234, and 999999999 give 999999 without a carry into the seconds.
  AppendDigits(out, t.Nanos() / 1000, 6);
  // With an explicit offset, the session's time zone plays no part when the server reads a
  // timestamptz.
  out += "+00";
}

// Reads the ISO date style only, and takes a text without an offset as UTC. 2024-01-01 00:30:00+02
// becomes 2023-12-31 22:30:00 UTC.
std::optional<timeutil::Time> ParseTimestamp(std::string_view text) {
  Scanner s(text);
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Years of five digits and more exist on the server but not in Time.
  if (!s.Digits(4, year) || !s.Take('-') || !s.Digits(2, month) || !s.Take('-') ||
      !s.Digits(2, day) || !s.Take(' ') || !s.Digits(2, hour) || !s.Take(':') ||
      !s.Digits(2, minute) || !s.Take(':') || !s.Digits(2, second)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (s.Take('.')) {
    std::int64_t frac = 0;
    const int n = s.DigitRun(1, 9, frac);
    if (n < 0) return std::nullopt;
    // Scales the fraction to nanoseconds by the number of digits read: .5 gives 5 with n = 1, and
    // eight multiplications make it 500000000.
    for (int k = n; k < 9; ++k) frac *= 10;
    nanos = frac;
  }
  std::int64_t offset = 0;
  if (s.Peek() == '+' || s.Peek() == '-') {
    const bool negative = s.Peek() == '-';
    s.Take(s.Peek());
    std::int64_t oh = 0, om = 0, os = 0;
    if (!s.Digits(2, oh)) return std::nullopt;
    if (s.Take(':') && !s.Digits(2, om)) return std::nullopt;
    if (s.Take(':') && !s.Digits(2, os)) return std::nullopt;
    // The sign covers minutes and seconds as well, so it is applied to the sum: -03:30 is -(10800
    // + 1800) = -12600.
    offset = oh * 3600 + om * 60 + os;
    if (negative) offset = -offset;
  }
  if (!s.AtEnd()) return std::nullopt;  // " BC" and anything else
  if (year < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Catches what the two-digit reads let through, such as month 13 or 30 February.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  // The offset is how far local time runs ahead of UTC, hence the subtraction.
  const std::int64_t secs =
      day_count * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return timeutil::Time::FromUnix(secs, static_cast<std::int32_t>(nanos));
}

// Handles both of the server's output forms. The \x prefix cannot be confused with the escape
// form, where a backslash is followed by another backslash or an octal digit. \x4A6f gives Jo, and
// \x alone gives an empty result.
std::optional<std::string> DecodeBytea(std::string_view text) {
  std::string out;
  if (text.starts_with("\\x")) {
    text.remove_prefix(2);
    if (text.size() % 2 != 0) return std::nullopt;
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const int hi = HexDigit(text[2 * i]);
      const int lo = HexDigit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out[i] = static_cast<char>(hi * 16 + lo);
    }
    return out;
  }
  // Escape form: "\\" for a backslash, "\ooo" for other bytes, the rest as is.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
      continue;
    }
    int v = 0;
    for (std::size_t k = 1; k <= 3; ++k) {
      if (i + k >= text.size()) return std::nullopt;
      const char c = text[i + k];
      if (c < '0' || c > '7') return std::nullopt;
      v = v * 8 + (c - '0');
    }
    // Three octal digits reach 777, which is 511 and does not fit a byte.
    if (v > 255) return std::nullopt;
    out.push_back(static_cast<char>(v));
    // Skips the three digits; the loop's own step skips the backslash.
    i += 3;
  }
  return out;
}

// A type without a case here, such as uuid, keeps the server's text as a string. Empty text is not
// taken as NULL: it gives an empty string there and an error for numbers. A failed parse breaks
// out of the switch to the shared error at the end.
errors::Result<Value> DecodeValue(Oid type, std::string_view text) {
  switch (type) {
    case oid::kInt2:
    case oid::kInt4:
    case oid::kInt8:
      if (auto v = ParseNumber<std::int64_t>(text)) return Value(*v);
      break;
    case oid::kFloat4:
    case oid::kFloat8:
      // from_chars reads the server's "NaN", "Infinity" and "-Infinity" too.
      if (auto v = ParseNumber<double>(text)) return Value(*v);
      break;
    case oid::kBool:
      if (text == "t") return Value(true);
      if (text == "f") return Value(false);
      break;
    case oid::kTimestamp:
    case oid::kTimestamptz:
      if (auto t = ParseTimestamp(text)) return Value(*t);
      return errors::Fail("postgres: timestamp \"" + std::string(text.substr(0, 40)) +
                          "\" cannot be read as a time (infinity, BC dates and years past "
                          "9999 have no counterpart)");
    case oid::kBytea:
      if (auto b = DecodeBytea(text)) return Value(Bytes{std::move(*b)});
      break;
    default:
      return Value(std::string(text));
  }
  return errors::Fail("postgres: cannot read a value of type " + std::to_string(type) + " from \"" +
                      std::string(text.substr(0, 40)) + "\"");
}

// Groups types whose binary forms are decoded alike. DecodeBinaryValue fails on kNone, so a column
// of such a type has to be fetched as text. No Oid maps to kVector here; a caller wanting it must
// choose it itself.
BinaryKind BinaryKindOf(Oid type) {
  switch (type) {
    case oid::kBool:
      return BinaryKind::kBool;
    case oid::kInt2:
    case oid::kInt4:
    case oid::kInt8:
      return BinaryKind::kInt;
    case oid::kFloat4:
      return BinaryKind::kFloat4;
    case oid::kFloat8:
      return BinaryKind::kFloat8;
    case oid::kText:
    case oid::kVarchar:
    case oid::kBpchar:
    case oid::kName:
    case oid::kJson:
      return BinaryKind::kText;
    case oid::kJsonb:
      return BinaryKind::kJsonb;
    case oid::kUuid:
      return BinaryKind::kUuid;
    case oid::kTimestamp:
    case oid::kTimestamptz:
      return BinaryKind::kTimestamp;
    case oid::kBytea:
      return BinaryKind::kBytea;
    default:
      return BinaryKind::kNone;
  }
}

namespace {

// The first byte is the most significant: 01 02 gives 258. The cast to unsigned char matters where
// char is signed, as a byte like FF would otherwise set all the higher bits. Takes at most 8
// bytes; with more, the leading ones are shifted out.
std::uint64_t BigEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (const char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

template <class Signed>
Signed BigEndianSigned(std::string_view bytes) {
  using Unsigned = std::make_unsigned_t<Signed>;
  // Narrowing to the value's own width first puts its top bit in the sign position: FF FE as
  // int16_t is 65534 unsigned, then -2. Signed must therefore be as wide as the bytes given.
  return static_cast<Signed>(static_cast<Unsigned>(BigEndian(bytes)));
}

// Microseconds since 2000-01-01T00:00:00Z, the binary form of both
// timestamp types (timestamp without zone is read as UTC, as its text is).
errors::Result<Value> BinaryTimestamp(std::int64_t micros) {
  constexpr std::int64_t kEpoch2000 = 946684800;
  constexpr std::int64_t kMicros = 1'000'000;
  // 0001-01-01T00:00:00Z and the first instant of the year 10000.
  constexpr std::int64_t kFirst = -62135596800;
  constexpr std::int64_t kPastLast = 253402300800;
  // Division truncates toward zero, so a negative remainder takes one more second off to round
  // down. For -1 microsecond this gives -1 second and a fraction of 999999, the last microsecond
  // of 1999, keeping the fraction non-negative.
  const std::int64_t secs = micros / kMicros - (micros % kMicros < 0 ? 1 : 0);
  const std::int64_t frac = micros - secs * kMicros;
  // Infinity is INT64_MIN/MAX, far outside; no overflow below as |secs| < 2^44.
  const std::int64_t unix_secs = secs + kEpoch2000;
  if (unix_secs < kFirst || unix_secs >= kPastLast) {
    return errors::Fail(std::string("postgres: timestamp cannot be read as a time (infinity, BC dates and "
                                    "years past 9999 have no counterpart)"));
  }
  return Value(timeutil::Time::FromUnix(unix_secs, static_cast<std::int32_t>(frac * 1000)));
}

// Needs 16 bytes, which the caller checks. Hyphens before bytes 4, 6, 8 and 10 give the usual
// 8-4-4-4-12 groups in lower case, the same text the server prints.
std::string UuidText(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto byte = static_cast<unsigned char>(b[i]);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
  return out;
}

}  // namespace

// The kind alone selects the decoding; type serves only the error message. Fixed-width kinds check
// the length before reading, and a mismatch breaks out to the shared error, while text and bytea
// accept any length, including zero.
errors::Result<Value> DecodeBinaryValue(BinaryKind kind, Oid type, std::string_view bytes) {
  const std::size_t n = bytes.size();
  switch (kind) {
    case BinaryKind::kBool:
      if (n == 1) return Value(bytes[0] != 0);
      break;
    case BinaryKind::kInt:
      // The length tells the three integer types apart, so one kind serves them all.
      if (n == 2) return Value(std::int64_t{BigEndianSigned<std::int16_t>(bytes)});
      if (n == 4) return Value(std::int64_t{BigEndianSigned<std::int32_t>(bytes)});
      if (n == 8) return Value(BigEndianSigned<std::int64_t>(bytes));
      break;
    case BinaryKind::kFloat4:
      if (n == 4) {
        const auto f = std::bit_cast<float>(static_cast<std::uint32_t>(BigEndian(bytes)));
        if (!std::isfinite(f)) return Value(static_cast<double>(f));
        // The text form is the float's shortest decimal, which reads as a
        // different double than the float's exact value (0.1, not
        // 0.100000001490116...); read the same decimal.
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
        (void)ec;  // 32 bytes hold any float's shortest form
        if (auto v = ParseNumber<double>(std::string_view(buf, static_cast<std::size_t>(end - buf)))) {
          return Value(*v);
        }
      }
      break;
    case BinaryKind::kFloat8:
      if (n == 8) return Value(std::bit_cast<double>(BigEndian(bytes)));
      break;
    case BinaryKind::kText:
      return Value(std::string(bytes));
    case BinaryKind::kJsonb:
      // Binary jsonb starts with a version byte that is not part of the JSON; a version other than
      // 1 is refused.
      if (n >= 1 && bytes[0] == 1) return Value(std::string(bytes.substr(1)));
      break;
    case BinaryKind::kUuid:
      if (n == 16) return Value(UuidText(bytes));
      break;
    case BinaryKind::kTimestamp:
      if (n == 8) return BinaryTimestamp(BigEndianSigned<std::int64_t>(bytes));
      break;
    case BinaryKind::kBytea:
      return Value(Bytes{std::string(bytes)});
    case BinaryKind::kVector:
      if (n >= 4) {
        const auto dims = static_cast<std::size_t>(BigEndian(bytes.substr(0, 2)));
        // The size must match the count exactly before anything is allocated or read: two
        // dimensions need 4 + 8 = 12 bytes. This keeps every substr below within the data.
        if (n != 4 + 4 * dims) break;
        FloatVector v;
        v.values.resize(dims);
        for (std::size_t i = 0; i < dims; ++i) {
          v.values[i] = std::bit_cast<float>(static_cast<std::uint32_t>(BigEndian(bytes.substr(4 + 4 * i, 4))));
        }
        return Value(std::move(v));
      }
      break;
    case BinaryKind::kNone:
      break;
  }
  return errors::Fail("postgres: cannot read a value of type " + std::to_string(type) + " from its " +
                      std::to_string(n) + "-byte binary form");
}

}  // namespace ovrin::sql::postgres
