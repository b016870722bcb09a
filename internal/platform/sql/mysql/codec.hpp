#pragma once

// Between our Values and the binary protocol's buffers: parameters bound by
// kind, result columns decoded by their declared type.

#include <mysql.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/value.hpp"

namespace ovrin::sql::mysql::detail {

// The binds for one execution. The texts and bytes of the arguments are not
// copied: the arguments must outlive the execution.
class ParamBinder {
 public:
  MYSQL_BIND* Bind(std::span<const Value> args);

 private:
  struct Slot {
    long long i = 0;
    double d = 0;
    signed char b = 0;
    MYSQL_TIME t{};
    unsigned long length = 0;
    std::string text;  // a vector's text form
  };
  std::vector<MYSQL_BIND> binds_;
  std::vector<Slot> slots_;
};

enum class ColumnKind { kInt, kUInt, kDouble, kTime, kText, kBytes };

// What a statement's result looks like: column names and how each is read.
struct ResultShape {
  struct Column {
    enum_field_types type;
    unsigned int charsetnr;
    unsigned int flags;
    ColumnKind kind;
  };
  std::vector<std::string> names;
  std::vector<Column> columns;

  // Whether fields describe the same result (same names and types).
  [[nodiscard]] bool Matches(const MYSQL_FIELD* fields, unsigned int count) const;
  static std::shared_ptr<const ResultShape> Of(const MYSQL_FIELD* fields, unsigned int count);
};

// The result binds of one statement execution and the decoding of each
// fetched row. Short values land in a per-column buffer; a longer one is
// then read straight into its own string, so its bytes are copied once.
class RowDecoder {
 public:
  RowDecoder(std::shared_ptr<const ResultShape> shape, bool parse_time);
  RowDecoder(const RowDecoder&) = delete;
  RowDecoder& operator=(const RowDecoder&) = delete;

  MYSQL_BIND* Binds() { return binds_.data(); }
  [[nodiscard]] const std::shared_ptr<const ResultShape>& Shape() const { return shape_; }
  // Reads the row that mysql_stmt_fetch has just fetched into out.
  errors::Status Decode(MYSQL_STMT* stmt, std::vector<Value>& out);

 private:
  static constexpr unsigned long kInline = 256;
  struct Slot {
    long long i = 0;
    double d = 0;
    MYSQL_TIME t{};
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };
  std::shared_ptr<const ResultShape> shape_;
  bool parse_time_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<Slot> slots_;
  std::vector<char> inline_;  // kInline bytes per column
};

// MYSQL_TIME in UTC to and from our instants. Zero dates ("0000-00-00") read
// as the zero time.
void ToMySQLTime(const timeutil::Time& t, MYSQL_TIME& out);
timeutil::Time FromMySQLTime(const MYSQL_TIME& t);
// "2006-01-02 15:04:05[.999999]", or "2006-01-02" for a date.
std::string MySQLTimeText(const MYSQL_TIME& t);

}  // namespace ovrin::sql::mysql::detail
