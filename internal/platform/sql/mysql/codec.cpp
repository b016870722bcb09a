/*
 * Moves values between the program and the MySQL client library's binary buffers, in both
 * directions. On the way out, the binder points each parameter at a slot or at the caller's own
 * bytes. On the way back, a shape built from column metadata fixes how each column is read, and
 * the decoder turns each fetched row into values. Both classes hand out pointers into their own
 * vectors, so those must stay in place while the library uses them. Times are converted by day
 * counts in UTC.
 */
#include "internal/platform/sql/mysql/codec.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <variant>

namespace ovrin::sql::mysql::detail {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Proleptic Gregorian calendar <-> days since 1970-01-01 (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year. 1970-01-01 thus
  // belongs to year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468
  // gives 0.
  y -= m <= 2 ? 1 : 0;
  // Integer division truncates towards zero, so negative years are shifted first to round down: -1
  // gives era -1 and yoe 399, which keeps yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The correction terms take out leap days before dividing. Day 1460, the leap day closing the
  // first four years, gives 1459 / 365 = 3; a plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March. Day 306 gives 1532 / 153 = 10, which the lines below turn into
  // day 1 of month 1, and the year then moves on by one.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2 ? 1 : 0;
}

ColumnKind KindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) != 0 ? ColumnKind::kUInt : ColumnKind::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnKind::kTime;
    // Numbers and durations carry the binary charset but are text to us;
    // JSON is text whatever charset a server announces for it.
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_NULL:
      return ColumnKind::kText;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return ColumnKind::kBytes;
    // Types not listed above end up here, so the column's charset alone decides between text and
    // bytes.
    default:
      // Strings and blobs: bytes when the column has the binary charset.
      return f.charsetnr == 63 ? ColumnKind::kBytes : ColumnKind::kText;
  }
}

}  // namespace

void ToMySQLTime(const timeutil::Time& t, MYSQL_TIME& out) {
  const std::int64_t secs = t.UnixSeconds();
  std::int64_t days = secs / kSecondsPerDay;
  std::int64_t rem = secs % kSecondsPerDay;
  // The remainder takes the sign of secs, so instants before 1970 borrow a day: -1 becomes day -1
  // with 86399 seconds, that is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, y, m, d);
  out = MYSQL_TIME{};
  out.year = static_cast<unsigned>(y);
  out.month = m;
  out.day = d;
  out.hour = static_cast<unsigned>(rem / 3600);
  out.minute = static_cast<unsigned>(rem / 60 % 60);
  out.second = static_cast<unsigned>(rem % 60);
  // Cut to whole microseconds, not rounded: 123456789 ns becomes 123456.
  out.second_part = static_cast<unsigned long>(t.Nanos() / 1000);
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
}

timeutil::Time FromMySQLTime(const MYSQL_TIME& t) {
  // A partly zero date such as 2024-00-10 also reads as the zero time, since it names no instant.
  if (t.month == 0 || t.day == 0 || t.month > 12 || t.day > 31) return {};
  const std::int64_t days = DaysFromCivil(t.year, t.month, t.day);
  const std::int64_t secs =
      days * kSecondsPerDay + std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 + t.second;
  // The modulo keeps the nanoseconds below one second, so the product fits in 32 bits.
  return timeutil::Time::FromUnix(secs, static_cast<std::int32_t>(t.second_part % 1000000 * 1000));
}

std::string MySQLTimeText(const MYSQL_TIME& t) {
  char buf[64];
  int n = 0;
  if (t.time_type == MYSQL_TIMESTAMP_DATE) {
    n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
  } else if (t.second_part != 0) {
    // The fraction is padded to six digits, so half a second prints as .500000; a zero fraction is
    // left out by the branch below.
    n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06lu", t.year, t.month,
                      t.day, t.hour, t.minute, t.second, t.second_part);
  } else {
    n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day,
                      t.hour, t.minute, t.second);
  }
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

MYSQL_BIND* ParamBinder::Bind(std::span<const Value> args) {
  // Both vectors get their full size before any address is taken, because the binds point into
  // slots_. A later Bind overwrites or moves them, so pointers from an earlier call must no longer
  // be in use.
  binds_.assign(args.size(), MYSQL_BIND{});
  slots_.assign(args.size(), Slot{});
  for (std::size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds_[i];
    Slot& slot = slots_[i];
    const auto& v = args[i].Get();
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      slot.i = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &slot.i;
    } else if (const auto* x = std::get_if<double>(&v)) {
      slot.d = *x;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &slot.d;
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      slot.length = s->size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());  // read only: the library sends it
      b.buffer_length = s->size();
      b.length = &slot.length;
    } else if (const auto* bytes = std::get_if<Bytes>(&v)) {
      slot.length = bytes->data.size();
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = const_cast<char*>(bytes->data.data());
      b.buffer_length = bytes->data.size();
      b.length = &slot.length;
    } else if (const auto* vec = std::get_if<FloatVector>(&v)) {
      // The text form does not exist in the argument itself, so the slot has to own it until the
      // statement has been sent.
      slot.text = FloatVectorText(*vec);
      slot.length = slot.text.size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = slot.text.data();
      b.buffer_length = slot.text.size();
      b.length = &slot.length;
    } else if (const auto* flag = std::get_if<bool>(&v)) {
      slot.b = *flag ? 1 : 0;
      b.buffer_type = MYSQL_TYPE_TINY;
      b.buffer = &slot.b;
    } else if (const auto* t = std::get_if<timeutil::Time>(&v)) {
      ToMySQLTime(*t, slot.t);
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &slot.t;
      b.buffer_length = sizeof(MYSQL_TIME);
    }
  }
  return binds_.data();
}

bool ResultShape::Matches(const MYSQL_FIELD* fields, unsigned int count) const {
  // Sizes are compared first, so the loop cannot index past columns or names. The kind needs no
  // check of its own: KindOf derives it from the type, charset and flags compared here.
  if (count != columns.size()) return false;
  for (unsigned int i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = fields[i];
    const Column& c = columns[i];
    if (f.type != c.type || f.charsetnr != c.charsetnr || f.flags != c.flags ||
        std::string_view(f.name, f.name_length) != names[i]) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<const ResultShape> ResultShape::Of(const MYSQL_FIELD* fields, unsigned int count) {
  auto shape = std::make_shared<ResultShape>();
  shape->names.reserve(count);
  shape->columns.reserve(count);
  for (unsigned int i = 0; i < count; ++i) {
    const MYSQL_FIELD& f = fields[i];
    // The name is copied, so the shape can outlive the metadata it was built from.
    shape->names.emplace_back(f.name, f.name_length);
    shape->columns.push_back(Column{f.type, f.charsetnr, f.flags, KindOf(f)});
  }
  return shape;
}

RowDecoder::RowDecoder(std::shared_ptr<const ResultShape> shape, bool parse_time)
    : shape_(std::move(shape)), parse_time_(parse_time) {
  // Read through shape_, since the parameter has already been moved from. The vectors below are
  // sized once and not resized later, which keeps the bound addresses valid.
  const std::size_t n = shape_->columns.size();
  binds_.assign(n, MYSQL_BIND{});
  slots_.assign(n, Slot{});
  inline_.assign(n * kInline, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    MYSQL_BIND& b = binds_[i];
    Slot& slot = slots_[i];
    b.length = &slot.length;
    b.is_null = &slot.is_null;
    b.error = &slot.error;
    switch (shape_->columns[i].kind) {
      case ColumnKind::kInt:
      case ColumnKind::kUInt:
        // Integer columns of each width are fetched as 64 bits; the unsigned flag says how the
        // library is to fill them.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &slot.i;
        b.is_unsigned = shape_->columns[i].kind == ColumnKind::kUInt ? 1 : 0;
        break;
      case ColumnKind::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &slot.d;
        break;
      case ColumnKind::kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &slot.t;
        b.buffer_length = sizeof(MYSQL_TIME);
        break;
      case ColumnKind::kText:
      case ColumnKind::kBytes:
        b.buffer_type =
            shape_->columns[i].kind == ColumnKind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = inline_.data() + i * kInline;
        // A longer value does not fit here, but its full length is still reported in slot.length,
        // which is how Decode notices it.
        b.buffer_length = kInline;
        break;
    }
  }
}

errors::Status RowDecoder::Decode(MYSQL_STMT* stmt, std::vector<Value>& out) {
  const std::size_t n = slots_.size();
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Slot& slot = slots_[i];
    // Checked before the buffers are looked at, because for NULL they may still hold an earlier
    // row's value.
    if (slot.is_null != 0) {
      out[i] = Value();
      continue;
    }
    const ColumnKind kind = shape_->columns[i].kind;
    switch (kind) {
      case ColumnKind::kInt:
        out[i] = Value(slot.i);
        break;
      case ColumnKind::kUInt: {
        // The slot is signed, so the cast recovers the column's value: 18446744073709551615 sits
        // there as -1.
        const auto u = static_cast<unsigned long long>(slot.i);
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
          // Values above 9223372036854775807 do not fit a signed integer and become decimal text
          // instead, so one column can yield both kinds.
          out[i] = Value(std::to_string(u));
        } else {
          out[i] = Value(static_cast<long long>(u));
        }
        break;
      }
      case ColumnKind::kDouble:
        out[i] = Value(slot.d);
        break;
      case ColumnKind::kTime:
        out[i] = parse_time_ ? Value(FromMySQLTime(slot.t)) : Value(MySQLTimeText(slot.t));
        break;
      case ColumnKind::kText:
      case ColumnKind::kBytes: {
        std::string s;
        // A value of exactly 256 bytes is complete in the buffer; one of 257 has to be fetched
        // again.
        if (slot.length <= kInline) {
          s.assign(inline_.data() + i * kInline, slot.length);
        } else {
          // Read straight into the string, without zero-filling it first.
          int rc = 0;
          s.resize_and_overwrite(slot.length, [&](char* data, std::size_t size) {
            MYSQL_BIND whole{};
            unsigned long got = 0;
            my_bool is_null = 0;
            my_bool error = 0;
            whole.buffer_type = binds_[i].buffer_type;
            whole.buffer = data;
            whole.buffer_length = size;
            whole.length = &got;
            whole.is_null = &is_null;
            whole.error = &error;
            // Offset 0 reads the column again from its start, so the truncated piece in inline_ is
            // not used.
            rc = mysql_stmt_fetch_column(stmt, &whole, static_cast<unsigned int>(i), 0);
            // The returned count becomes the string's length, so it must not exceed size. The
            // failure leaves the lambda through rc, and Decode then returns with the later columns
            // of out not decoded.
            return rc != 0 ? 0 : std::min<std::size_t>(got, size);
          });
          if (rc != 0) {
            return errors::Fail("mysql: reading column " + shape_->names[i] + ": " +
                                mysql_stmt_error(stmt));
          }
        }
        out[i] = kind == ColumnKind::kText ? Value(std::move(s)) : Value(Bytes{std::move(s)});
        break;
      }
    }
  }
  return {};
}

}  // namespace ovrin::sql::mysql::detail
