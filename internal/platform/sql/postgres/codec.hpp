#pragma once

// Values to and from PostgreSQL's wire forms. Parameters travel as text with
// their type left to the server (OID 0), except bytes, which go as binary
// bytea so that no escaping is needed, and float vectors, which go in the
// vector type's binary form (the server neither parses 1536 decimals per
// embedding nor do we write them). Results arrive as text and are read by
// their column's type OID; a prepared statement whose every column has a
// binary reader here asks for binary results instead, which read into the
// same values (vectors excepted: FloatVector rather than their text), and
// spare the server printing what is only parsed again (an embedding's text
// is about 20 kB).

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/value.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::sql::postgres {

// Type OIDs fixed in the server's catalogue.
namespace oid {
inline constexpr Oid kUnknown = 0;
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kName = 19;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kJson = 114;
inline constexpr Oid kFloat4 = 700;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kBpchar = 1042;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kTimestamp = 1114;
inline constexpr Oid kTimestamptz = 1184;
inline constexpr Oid kUuid = 2950;
inline constexpr Oid kJsonb = 3802;
// Types from extensions (pgvector's "vector") get OIDs from here on, which
// differ between databases.
inline constexpr Oid kFirstNormal = 16384;
}  // namespace oid

// How a column's binary form is read; kNone where there is no reader, so
// the statement asks for text.
enum class BinaryKind : std::uint8_t {
  kNone,
  kBool,
  kInt,
  kFloat4,
  kFloat8,
  kText,   // text, varchar, bpchar, name, json: the same bytes as the text form
  kJsonb,  // a version byte, then the text form
  kUuid,
  kTimestamp,
  kBytea,
  kVector,  // pgvector's "vector", whose OID the session looks up
};

// The reader for a type with a fixed OID; kNone for every other type.
BinaryKind BinaryKindOf(Oid type);

// Converts one binary-format column value; the result equals what
// DecodeValue gives for the same value's text, except for vectors
// (FloatVector). Values the text form cannot hold either (infinite or BC
// times, years past 9999) fail the same way.
errors::Result<Value> DecodeBinaryValue(BinaryKind kind, Oid type, std::string_view bytes);

// Bound parameters laid out as PQsendQueryParams and PQsendQueryPrepared
// read them. One instance is reused by a connection for every statement, so
// binding allocates only while the buffers grow.
class Params {
 public:
  // Lays out args. When types is given (one OID per argument), those OIDs
  // are used instead of the ones the values call for, so that every list of
  // a batch matches the statement prepared for it. Fails, sending nothing,
  // on a text holding a NUL byte (PostgreSQL text cannot hold one and libpq
  // would silently cut the text there).
  errors::Status Bind(std::span<const Value> args, std::span<const Oid> types = {});
  // The checks Bind makes, without laying anything out.
  static errors::Status Check(std::span<const Value> args);

  [[nodiscard]] int Count() const { return static_cast<int>(values_.size()); }
  [[nodiscard]] const Oid* Types() const { return types_.data(); }
  [[nodiscard]] const char* const* Values() const { return values_.data(); }
  [[nodiscard]] const int* Lengths() const { return lengths_.data(); }
  [[nodiscard]] const int* Formats() const { return formats_.data(); }

  // The OID a value is announced with: bytea for bytes, else left to the
  // server.
  static Oid TypeOf(const Value& v) {
    return v.If<Bytes>() != nullptr ? oid::kBytea : oid::kUnknown;
  }

 private:
  std::vector<Oid> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  // Texts made for numbers, booleans and times, each ended by a NUL, and
  // where each starts (values_ is pointed at them once all are written, as
  // the buffer may move while it grows).
  std::string scratch_;
  std::vector<std::size_t> scratch_at_;
};

// The binary form of pgvector's "vector" type: the dimension count and a
// reserved zero as 16-bit integers, then each value as a 32-bit float, all
// in network byte order.
void AppendVectorBinary(std::string& out, const FloatVector& v);

// "YYYY-MM-DD HH:MM:SS.ffffff+00": what the server reads for timestamptz and
// timestamp alike. The server keeps microseconds; finer digits are dropped.
void AppendTimestamp(std::string& out, const timeutil::Time& t);

// Reads the server's ISO output of timestamptz ("...+00", "+05:30",
// "-00:44:30") or timestamp (no zone: taken as UTC). Empty for infinity, BC
// dates, years past 9999 and anything malformed.
std::optional<timeutil::Time> ParseTimestamp(std::string_view text);

// Reads bytea output in hex ("\x0aff") or escape form.
std::optional<std::string> DecodeBytea(std::string_view text);

// Converts one text-format column value by its type OID.
errors::Result<Value> DecodeValue(Oid type, std::string_view text);

}  // namespace ovrin::sql::postgres
