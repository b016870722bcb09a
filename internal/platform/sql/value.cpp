/*
 * Renders a float vector as text: 1 and 0.5 give "[1,0.5]", no values give "[]".
 */
#include "internal/platform/sql/value.hpp"

#include <charconv>

namespace ovrin::sql {

std::string FloatVectorText(const FloatVector& v) {
  std::string out;
  out.reserve(2 + v.values.size() * 12);
  out.push_back('[');
  char buf[64];
  for (std::size_t i = 0; i < v.values.size(); ++i) {
    if (i > 0) out.push_back(',');
    // to_chars ignores the locale, so no decimal comma can mix with the separators.
    const auto res = std::to_chars(buf, buf + sizeof buf, v.values[i]);
    out.append(buf, res.ptr);
  }
  out.push_back(']');
  return out;
}

}  // namespace ovrin::sql
