#include "internal/repository/vector_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ovrin::repository {

namespace {

// Enough for the longest plain form of a float (the smallest subnormal has
// 45 fractional digits).
constexpr std::size_t kMaxValueChars = 64;

// The shortest digits that read back as x, in scientific form ("1.5e+06",
// "-3e-07"); "nan" and "inf" for the values without digits.
std::string_view Scientific(float x, char (&buf)[kMaxValueChars]) {
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return {buf, static_cast<std::size_t>(res.ptr - buf)};
}

// Splits a scientific text into sign, digits and decimal exponent; false for
// a text without an exponent.
bool SplitScientific(std::string_view sci, std::string_view& sign, std::string& digits, int& exponent) {
  const auto e = sci.find('e');
  if (e == std::string_view::npos) return false;
  sign = sci.starts_with('-') ? "-" : "";
  digits.clear();
  for (const char c : sci.substr(sign.size(), e - sign.size())) {
    if (c != '.') digits.push_back(c);
  }
  const char* from = sci.data() + e + 1;
  if (*from == '+') ++from;
  std::from_chars(from, sci.data() + sci.size(), exponent);
  return true;
}

// Plain decimals for values below 1e7 have exactly the shortest digits, so
// the library's fixed form serves; larger ones would come out as their exact
// integer value (340282346638528859811704183484516925440 for the largest
// float), which is as short but not the shortest digits, so those are
// expanded from the scientific form instead (340282350000000000000000000000000000000).
void AppendPlain(std::string& out, float x) {
  char buf[kMaxValueChars];
  if (std::isfinite(x) && std::fabs(x) < 1e7F) {
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    out.append(buf, res.ptr);
    return;
  }
  const std::string_view sci = Scientific(x, buf);
  std::string_view sign;
  std::string digits;
  int exponent = 0;
  if (!SplitScientific(sci, sign, digits, exponent)) {
    out.append(sci);
    return;
  }
  out.append(sign).append(digits);
  out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
}

// Plain when the shortest digits' decimal exponent lies in -4..5, that is
// for 1e-4 <= |x| < 1e6 (both bounds are exact floats, and a float below
// 1e-4 never has 0.0001 as its shortest form), and for zero.
void AppendExponentOrPlain(std::string& out, float x) {
  char buf[kMaxValueChars];
  const float magnitude = std::fabs(x);
  const bool plain = x == 0 || (magnitude >= 1e-4F && magnitude < 1e6F);
  const auto res =
      std::to_chars(buf, buf + sizeof buf, x, plain ? std::chars_format::fixed : std::chars_format::scientific);
  out.append(buf, res.ptr);
}

template <class AppendValue>
std::string VectorText(std::span<const float> v, AppendValue append) {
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

std::string VectorTextExponent(std::span<const float> v) { return VectorText(v, AppendExponentOrPlain); }

}  // namespace ovrin::repository
