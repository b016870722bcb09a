#include "internal/repository/vector_text.hpp"

#include <charconv>
#include <cmath>

namespace ovrin::repository {

namespace {

// Plain when the shortest digits' decimal exponent lies in -4..5, that is
// for 1e-4 <= |x| < 1e6 (both bounds are exact floats, and a float below
// 1e-4 never has 0.0001 as its shortest form), and for zero. Below 1e6 the
// library's fixed form has exactly the shortest digits.
void AppendValue(std::string& out, float x) {
  char buf[64];
  const float magnitude = std::fabs(x);
  const bool plain = x == 0 || (magnitude >= 1e-4F && magnitude < 1e6F);
  const auto res =
      std::to_chars(buf, buf + sizeof buf, x, plain ? std::chars_format::fixed : std::chars_format::scientific);
  out.append(buf, res.ptr);
}

}  // namespace

std::string VectorTextExponent(std::span<const float> v) {
  std::string out;
  out.reserve(2 + v.size() * 12);
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendValue(out, v[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace ovrin::repository
