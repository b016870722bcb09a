#include "internal/platform/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <simdjson.h>

#include "internal/platform/json/syntax.hpp"
#include "internal/platform/strings/utf8.hpp"

namespace ovrin::json {

namespace {

// 0: copy as is; 1: needs an escape; 2: start of a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> MakeClassTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}
constexpr auto kClass = MakeClassTable();
constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  const char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF],
                       kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
  out.append(buf, 6);
}

void AppendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    case '\b': out.append("\\b"); break;
    case '\f': out.append("\\f"); break;
    default: AppendUnicodeEscape(out, c); break;
  }
}


// Whether AppendString may copy byte c unchanged, for text known to be valid
// UTF-8: all but control characters, the quote, the backslash, "<", ">",
// "&" and 0xE2, the lead byte of U+2028 and U+2029.
constexpr std::array<bool, 256> MakeStopTable() {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 256; ++c) t[c] = kClass[c] == 1;
  t[0xE2] = true;
  return t;
}
constexpr auto kStop = MakeStopTable();

// Length of the leading run of s[0, n) that needs no escaping (see kStop).
// Sixteen bytes per step where SSE2 is there: long texts are the common
// case and mostly plain.
std::size_t PlainRun(const char* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; n - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, less));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, greater));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, amp));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, e2));
    if (const int mask = _mm_movemask_epi8(m); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (i < n && !kStop[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Appends the bytes of a JSON string body (no quotes) from s, escaping what
// AppendString escapes. When raw_json is set, s is the inside of a string
// literal that is already valid JSON: its backslash escapes are kept.
void AppendStringBody(std::string& out, std::string_view s, bool raw_json, bool escape_html = true) {
  std::size_t run = 0;  // start of the pending run of bytes copied as is
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (simdjson::validate_utf8(s.data(), n)) {
    // Valid UTF-8 (nearly always): only the stop bytes need a look.
    while (i < n) {
      i += PlainRun(s.data() + i, n - i);
      if (i >= n) break;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == 0xE2) {
        if (n - i >= 3 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
          out.append(s.data() + run, i - run);
          AppendUnicodeEscape(out, 0x2000u | (static_cast<unsigned char>(s[i + 2]) - 0x80u));
          run = i += 3;
        } else {
          ++i;
        }
        continue;
      }
      if (raw_json && c == '\\') {  // keep an escape pair untouched
        i = std::min(n, i + 2);
        continue;
      }
      if (!escape_html && (c == '<' || c == '>' || c == '&')) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendEscapedByte(out, c);
      run = ++i;
    }
    out.append(s.data() + run, n - run);
    return;
  }
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      if (raw_json && c == '\\') {  // keep an escape pair untouched
        i += 2;
        continue;
      }
      if (!escape_html && (c == '<' || c == '>' || c == '&')) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      AppendEscapedByte(out, c);
      run = ++i;
      continue;
    }
    unsigned code = 0;
    const std::size_t len = strings::DecodeRune(s, i, code);
    if (len == 0) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      out.append(s.data() + run, i - run);
      AppendUnicodeEscape(out, code);
      run = i += len;
    } else {
      i += len;
    }
  }
  out.append(s.data() + run, n - run);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, HTMLEscape html) {
  out.push_back('"');
  AppendStringBody(out, s, false, html == HTMLEscape::kOn);
  out.push_back('"');
}

errors::Status AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    return errors::Fail("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  std::array<char, 32> buf{};
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  (void)ec;
  std::size_t len = static_cast<std::size_t>(end - buf.data());
  if (exponent) {
    // "1e-07" -> "1e-7": a two-digit exponent keeps no leading zero.
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
  }
  out.append(buf.data(), len);
  return {};
}

errors::Status AppendCompact(std::string& out, std::string_view raw) {
  // Validated by our own scanner rather than a full parser: raw text keeps
  // numbers no double can hold (1e400, long integers) and may carry bytes
  // that are not UTF-8, which the string copy below replaces.
  const syntax::ScanResult scan = syntax::ScanValue(raw);
  if (!scan.ok) return errors::Fail("json: invalid raw value: " + scan.message);
  for (std::size_t k = scan.end; k < raw.size(); ++k) {
    const char c = raw[k];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return errors::Fail("json: invalid raw value: more than one value");
    }
  }
  std::size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A string literal: find its closing quote, skipping escape pairs.
    std::size_t j = i + 1;
    while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? std::size_t{2} : std::size_t{1};
    out.push_back('"');
    AppendStringBody(out, raw.substr(i + 1, j - i - 1), true);
    out.push_back('"');
    i = j + 1;
  }
  return {};
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!empty_.empty()) {
    if (!empty_.back()) out_.push_back(',');
    empty_.back() = false;
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  empty_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  empty_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  empty_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  empty_.pop_back();
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void Writer::Int(std::int64_t v) {
  BeforeValue();
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;
  out_.append(buf.data(), end);
}

void Writer::Uint(std::uint64_t v) {
  BeforeValue();
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;
  out_.append(buf.data(), end);
}

void Writer::Double(double v) {
  BeforeValue();
  if (auto st = AppendDouble(out_, v); !st && status_) status_ = st;
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

void Writer::Time(const timeutil::Time& t) {
  BeforeValue();
  out_.push_back('"');
  timeutil::AppendRFC3339Nano(out_, t);
  out_.push_back('"');
}

void Writer::Raw(std::string_view raw) {
  BeforeValue();
  if (auto st = AppendCompact(out_, raw); !st && status_) status_ = st;
}

}  // namespace ovrin::json
