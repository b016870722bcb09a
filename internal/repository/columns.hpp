#pragma once

// Reading one column of a result row into a field of a record, the same for
// every repository: a value of another kind, or NULL where the field cannot
// be empty, fails with "column <name>: <why>" instead of becoming a zero
// value (a timestamp delivered as text would otherwise read as year 1).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/value.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::repository {

// Text or bytes; NULL reads as empty only when nullable.
errors::Status readText(const sql::Value& v, std::string_view column, bool nullable, std::string& out);
// An integer, or a text of one.
errors::Status readInt(const sql::Value& v, std::string_view column, std::int64_t& out);
// A number, or a text of one.
errors::Status readDouble(const sql::Value& v, std::string_view column, double& out);
// A boolean, the integers 0 and 1 (MySQL's TINYINT(1)), or their texts.
errors::Status readBool(const sql::Value& v, std::string_view column, bool& out);
// A time, or its RFC 3339 text.
errors::Status readTime(const sql::Value& v, std::string_view column, timeutil::Time& out);
// As readTime; NULL reads as no time.
errors::Status readOptionalTime(const sql::Value& v, std::string_view column, std::optional<timeutil::Time>& out);

}  // namespace ovrin::repository
