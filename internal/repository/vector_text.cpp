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

// Below 1e7 the library's fixed form has exactly the shortest digits. Above,
// it writes the exact integer value (340282346638528859811704183484516925440
// for the largest float), as long but not the shortest digits, so those are
// spelled out from the scientific form instead.
void AppendPlain(std::string& out, float x) {
  char buf[64];
  if (!std::isfinite(x) || std::fabs(x) < 1e7F) {
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    out.append(buf, res.ptr);
    return;
  }
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-3.4028235e+38"
  const std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);  // always "e+" here
  std::size_t digits = 0;
  for (const char c : sci.substr(0, e)) {
    if (c == '-' || (c >= '0' && c <= '9')) {
      out.push_back(c);
      if (c != '-') ++digits;
    }
  }
  out.append(static_cast<std::size_t>(exponent) + 1 - digits, '0');
}

template <class Append>
std::string VectorText(std::span<const float> v, Append append) {
  std::string out;
  out.reserve(2 + v.size() * 12);
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    append(out, v[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string VectorTextPlain(std::span<const float> v) { return VectorText(v, AppendPlain); }

std::string VectorTextExponent(std::span<const float> v) { return VectorText(v, AppendValue); }

}  // namespace ovrin::repository
