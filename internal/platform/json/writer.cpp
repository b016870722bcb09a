#include "internal/platform/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <simdjson.h>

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

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, unsigned& code) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  unsigned min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, code = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, code = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, code = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3Fu);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

// Appends the bytes of a JSON string body (no quotes) from s, escaping what
// AppendString escapes. When raw_json is set, s is the inside of a string
// literal that is already valid JSON: its backslash escapes are kept.
void AppendStringBody(std::string& out, std::string_view s, bool raw_json) {
  std::size_t run = 0;  // start of the pending run of bytes copied as is
  std::size_t i = 0;
  const std::size_t n = s.size();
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
      out.append(s.data() + run, i - run);
      AppendEscapedByte(out, c);
      run = ++i;
      continue;
    }
    unsigned code = 0;
    const std::size_t len = Utf8SequenceLength(s, i, code);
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

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendStringBody(out, s, false);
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
  thread_local simdjson::dom::parser parser;
  const simdjson::padded_string padded(raw);
  if (auto err = parser.parse(padded).error(); err != simdjson::SUCCESS) {
    return errors::Fail(std::string("json: invalid raw value: ") + simdjson::error_message(err));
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
