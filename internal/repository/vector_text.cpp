#include "internal/repository/vector_text.hpp"

#include <charconv>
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

// The same shortest digits written without an exponent: 1.5e+06 becomes
// 1500000 and 1e-07 becomes 0.0000001 (the digits never change, so the text
// reads back as the same float).
void AppendPlain(std::string& out, float x) {
  char buf[kMaxValueChars];
  const std::string_view sci = Scientific(x, buf);
  std::string_view sign;
  std::string digits;
  int exponent = 0;
  if (!SplitScientific(sci, sign, digits, exponent)) {
    out.append(sci);
    return;
  }
  out.append(sign);
  if (exponent < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    return;
  }
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out.append(digits).append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole).append(".").append(digits, whole);
  }
}

void AppendExponentOrPlain(std::string& out, float x) {
  char buf[kMaxValueChars];
  const std::string_view sci = Scientific(x, buf);
  std::string_view sign;
  std::string digits;
  int exponent = 0;
  if (SplitScientific(sci, sign, digits, exponent) && (exponent < -4 || exponent >= 6)) {
    out.append(sci);
  } else {
    AppendPlain(out, x);
  }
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
