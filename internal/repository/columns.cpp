/*
 * Converts single SQL values into record fields, strictly. Each reader tries the value kinds it
 * accepts in turn and writes the result through its out parameter; what remains, NULL included
 * unless the reader allows it, becomes an error naming the column. Numbers and times delivered as
 * text are parsed, so drivers that return text and drivers that return typed values can share the
 * same readers.
 */
#include "internal/repository/columns.hpp"

#include <charconv>

namespace ovrin::repository {

namespace {

errors::Error ColumnError(std::string_view column, std::string_view what) {
  std::string text = "column ";
  text.append(column).append(": ").append(what);
  return errors::Error(std::move(text));
}

// Succeeds only when the whole text is one number: "42" passes, while "42x", " 42" and "+42" fail,
// as does a value out of range. After a failure out may still have changed, since "42x" stores 42
// before the leftover character is noticed.
template <class Number>
bool FromText(const std::string& s, Number& out) {
  const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && res.ec == std::errc() && res.ptr == s.data() + s.size();
}

}  // namespace

errors::Status readText(const sql::Value& v, std::string_view column, bool nullable, std::string& out) {
  if (const auto* s = v.If<std::string>()) {
    out = *s;
  } else if (const auto* b = v.If<sql::Bytes>()) {
    out = b->data;
  } else if (v.IsNull()) {
    if (!nullable) return errors::Fail(ColumnError(column, "NULL cannot be read as text"));
    // NULL and an empty text look the same to the caller from here on.
    out.clear();
  } else {
    return errors::Fail(ColumnError(column, "not a text"));
  }
  return {};
}

errors::Status readInt(const sql::Value& v, std::string_view column, std::int64_t& out) {
  if (const auto* n = v.If<std::int64_t>()) {
    out = *n;
    return {};
  }
  if (const auto* s = v.If<std::string>(); s != nullptr && FromText(*s, out)) return {};
  return errors::Fail(ColumnError(column, v.IsNull() ? "NULL cannot be read as an integer" : "not an integer"));
}

errors::Status readDouble(const sql::Value& v, std::string_view column, double& out) {
  if (const auto* d = v.If<double>()) {
    out = *d;
    return {};
  }
  if (const auto* n = v.If<std::int64_t>()) {
    out = static_cast<double>(*n);
    return {};
  }
  if (const auto* s = v.If<std::string>(); s != nullptr && FromText(*s, out)) return {};
  return errors::Fail(ColumnError(column, v.IsNull() ? "NULL cannot be read as a number" : "not a number"));
}

errors::Status readBool(const sql::Value& v, std::string_view column, bool& out) {
  if (const auto* b = v.If<bool>()) {
    out = *b;
    return {};
  }
  // Integers other than 0 and 1 are refused rather than taken as true, so a 2 in the column is an
  // error.
  if (const auto* n = v.If<std::int64_t>(); n != nullptr && (*n == 0 || *n == 1)) {
    out = *n == 1;
    return {};
  }
  if (const auto* s = v.If<std::string>()) {
    // The match is exact and case-sensitive: "yes" or "tRUE" falls through to the error.
    for (const std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
      if (*s == yes) {
        out = true;
        return {};
      }
    }
    for (const std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
      if (*s == no) {
        out = false;
        return {};
      }
    }
  }
  return errors::Fail(ColumnError(column, v.IsNull() ? "NULL cannot be read as a boolean" : "not a boolean"));
}

errors::Status readTime(const sql::Value& v, std::string_view column, timeutil::Time& out) {
  if (const auto* t = v.If<timeutil::Time>()) {
    out = *t;
    return {};
  }
  if (const auto* s = v.If<std::string>()) {
    if (auto parsed = timeutil::ParseRFC3339(*s)) {
      out = *parsed;
      return {};
    }
  }
  return errors::Fail(ColumnError(column, v.IsNull() ? "NULL cannot be read as a time" : "not a time"));
}

errors::Status readOptionalTime(const sql::Value& v, std::string_view column, std::optional<timeutil::Time>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  // Read into a local first, so a failed read leaves the caller's value as it was.
  timeutil::Time t;
  if (auto st = readTime(v, column, t); !st) return st;
  out = t;
  return {};
}

}  // namespace ovrin::repository
