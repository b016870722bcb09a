/*
 * Reads a row's columns as the type the caller wants, whatever type the driver stored. Each
 * accessor dispatches on the stored value and converts it, falling back to an empty or zero value
 * when there is no conversion, as for NULL. A column index out of range throws instead, through
 * at().
 */
#include <charconv>
#include <string>

#include "internal/platform/json/writer.hpp"
#include "internal/platform/sql/database.hpp"

namespace ovrin::sql {

namespace {

// Merges several lambdas into one visitor. An exact parameter type wins over a generic const auto&
// case, which therefore catches only the alternatives not listed.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace

std::string Row::Text(std::size_t i) const {
  return std::visit(
      Overload{[](std::monostate) { return std::string(); },
               [](std::int64_t v) { return std::to_string(v); },
               [](double v) {
                 std::string out;
                 // When AppendDouble returns false, std::to_string supplies the text and replaces
                 // whatever was appended.
                 if (!json::AppendDouble(out, v)) out = std::to_string(v);
                 return out;
               },
               [](const std::string& v) { return v; },
               [](const Bytes& v) { return v.data; },
               [](bool v) { return std::string(v ? "1" : "0"); },
               [](const timeutil::Time& v) { return timeutil::FormatRFC3339Nano(v); },
               [](const FloatVector& v) { return FloatVectorText(v); }},
      values_.at(i).Get());
}

std::int64_t Row::Int(std::size_t i) const {
  return std::visit(Overload{[](std::int64_t v) { return v; },
                             [](double v) { return static_cast<std::int64_t>(v); },
                             [](bool v) { return std::int64_t{v ? 1 : 0}; },
                             [](const std::string& v) {
                               std::int64_t out = 0;
                               // Parses the leading number only, so "12abc" gives 12. With no
                               // leading digits, or a number too large, out keeps its 0.
                               std::from_chars(v.data(), v.data() + v.size(), out);
                               return out;
                             },
                             [](const auto&) { return std::int64_t{0}; }},
                    values_.at(i).Get());
}

double Row::Double(std::size_t i) const {
  return std::visit(Overload{[](std::int64_t v) { return static_cast<double>(v); },
                             [](double v) { return v; },
                             [](const std::string& v) {
                               double out = 0;
                               std::from_chars(v.data(), v.data() + v.size(), out);
                               return out;
                             },
                             [](const auto&) { return 0.0; }},
                    values_.at(i).Get());
}

bool Row::Bool(std::size_t i) const {
  return std::visit(Overload{[](bool v) { return v; },
                             [](std::int64_t v) { return v != 0; },
                             [](const std::string& v) {
                               // Spelling and case must match exactly; any other text, even "2",
                               // is false.
                               return v == "t" || v == "true" || v == "1" || v == "TRUE";
                             },
                             [](const auto&) { return false; }},
                    values_.at(i).Get());
}

timeutil::Time Row::Time(std::size_t i) const {
  if (const auto* t = values_.at(i).If<timeutil::Time>()) return *t;
  // Text that does not parse as RFC 3339 falls through to the default Time, the same result as
  // NULL.
  if (const auto* s = values_.at(i).If<std::string>()) {
    if (auto parsed = timeutil::ParseRFC3339(*s)) return *parsed;
  }
  return {};
}

}  // namespace ovrin::sql
