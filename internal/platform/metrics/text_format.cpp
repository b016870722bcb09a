/*
 * Turns gathered families into exposition text by appending to one caller-owned string. WriteText
 * walks families and samples in the order given, without sorting, and builds each line from a
 * series part, a number and a line feed. Every number, whether value, count or bucket bound,
 * passes through AppendFloat, so all share one notation.
 */
#include "internal/platform/metrics/text_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace ovrin::prom {

namespace {

// Counts are written as sample values, like every other number: a
// million observations read "1e+06", as other clients write them.
void AppendCount(std::string& out, std::uint64_t v) {
  // A double holds whole numbers exactly up to 2^53; larger counts are rounded to the nearest one
  // it can hold.
  AppendFloat(out, static_cast<double>(v));
}

// HELP text: backslash and line feed escaped.
void AppendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// Label values: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

std::string_view TypeName(Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// name{labels[,le="bound"]} and a space.
void AppendSeries(std::string& out, std::string_view name, std::string_view suffix, const Family& f,
                  const Sample& s, const double* le) {
  out.append(name);
  out.append(suffix);
  // Taking the shorter length keeps the loop within both vectors; names or values without a
  // partner are left out.
  const std::size_t n = std::min(f.label_names.size(), s.label_values.size());
  // A series with neither labels nor a bound gets no braces at all.
  if (n > 0 || le != nullptr) {
    out.push_back('{');
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      out += f.label_names[i];
      out += "=\"";
      AppendLabelValue(out, s.label_values[i]);
      out.push_back('"');
    }
    if (le != nullptr) {
      if (n > 0) out.push_back(',');
      out += "le=\"";
      AppendFloat(out, *le);
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == 0) {  // negative zero too
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits, in exponent form: [-]d[.ddd]e(+|-)XX.
  char buf[40];
  // The scientific form always carries a sign and at least two exponent digits, which the parsing
  // below relies on.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading plus, so parsing starts past the e and its sign, and the sign is
  // applied afterwards.
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
  if (sci[e + 1] == '-') exp = -exp;
  // 999999.5 has exponent 5 and stays plain, while 1000000 has 6 and is written as 1e+06.
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  // A shortest round-trip double needs at most 17 digits, so the array has room to spare.
  char digits[24];
  std::size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.' && nd < sizeof digits) digits[nd++] = c;
  }
  const int dp = exp + 1;  // digits before the decimal point
  // For 0.005 the digits are "5" and dp is -2, giving "0.", two zeros and the 5.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(dp) >= nd) {
    // For 100 the only digit is "1" and dp is 3, so two zeros fill up the whole part.
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(dp) - nd, '0');
  } else {
    // For 123.45 the digits are "12345" and dp is 3, which puts the point after "123".
    out.append(digits, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits + dp, nd - static_cast<std::size_t>(dp));
  }
}

void WriteText(const std::vector<Family>& families, std::string& out) {
  for (const Family& f : families) {
    out += "# HELP ";
    out += f.name;
    out.push_back(' ');
    AppendHelp(out, f.help);
    out += "\n# TYPE ";
    out += f.name;
    out.push_back(' ');
    out += TypeName(f.kind);
    out.push_back('\n');
    for (const Sample& s : f.samples) {
      if (f.kind != Kind::kHistogram) {
        AppendSeries(out, f.name, "", f, s, nullptr);
        AppendFloat(out, s.value);
        out.push_back('\n');
        continue;
      }
      // Bucket counts are written as they stand, since they are already cumulative; the loop ends
      // at the shorter of the two vectors.
      for (std::size_t i = 0; i < f.bounds.size() && i < s.cumulative.size(); ++i) {
        AppendSeries(out, f.name, "_bucket", f, s, &f.bounds[i]);
        AppendCount(out, s.cumulative[i]);
        out.push_back('\n');
      }
      const double inf = INFINITY;
      AppendSeries(out, f.name, "_bucket", f, s, &inf);
      // The +Inf bucket takes the total count, so it agrees with the _count line below.
      AppendCount(out, s.count);
      out.push_back('\n');
      AppendSeries(out, f.name, "_sum", f, s, nullptr);
      AppendFloat(out, s.sum);
      out.push_back('\n');
      AppendSeries(out, f.name, "_count", f, s, nullptr);
      AppendCount(out, s.count);
      out.push_back('\n');
    }
  }
}

}  // namespace ovrin::prom
