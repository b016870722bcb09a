#include "internal/repository/vector_text.hpp"

#include <charconv>
#include <cstdlib>

namespace ovrin::repository {

namespace {

// Enough for the longest plain form of a float (the smallest subnormal has
// 45 fractional digits).
constexpr std::size_t kMaxValueChars = 64;

void AppendPlain(std::string& out, float x) {
  char buf[kMaxValueChars];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

void AppendExponentOrPlain(std::string& out, float x) {
  char buf[kMaxValueChars];
  // The shortest digits in scientific form tell the decimal exponent: the
  // text after 'e' (absent for NaN and infinities).
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e = sci.find('e');
  if (e == std::string_view::npos) {
    out.append(sci);
    return;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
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
