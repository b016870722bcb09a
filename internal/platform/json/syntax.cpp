/*
 * Checks JSON text at the byte level and decodes its strings, without building a document.
 * ScanValue walks one value with a Scanner and reports where it ends or why it is malformed; the
 * rest of the text is left unread. ReadString and ReadStringPadded turn the body of a string
 * literal into text, and share with the scanner the search for the next quote, backslash or
 * control byte. Scanning checks escapes but not UTF-8, which IsValidUtf8 and AppendSanitizedUtf8
 * handle separately. QuoteChar renders the offending character for the scanner's messages.
 */
#include "internal/platform/json/syntax.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/platform/strings/utf8.hpp"

namespace ovrin::json::syntax {

namespace {

// Just the four JSON white space bytes; unlike std::isspace it rejects vertical tab and form feed
// and ignores the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns 0 to 15, or -1 for a byte that is no hex digit, which callers test before using the
// result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// A single-use state machine: Run alternates between Value, which reads down to a scalar or an
// empty container, and a loop that handles what may follow a complete value. Nesting lives in
// stack_, not in recursion, so deep input cannot exhaust the call stack. The bool steps return
// false only after filling result_, which Run then moves out.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  ScanResult Run() {
    SkipSpace();
    for (;;) {
      // Looking for the beginning of a value.
      if (!Value()) return std::move(result_);
      // After a complete value: close containers or move to the next member.
      for (;;) {
        // Tested before any further byte is looked at, so "1 x" succeeds with end 1.
        if (stack_.empty()) {
          result_.ok = true;
          result_.end = i_;
          return std::move(result_);
        }
        SkipSpace();
        if (AtEnd()) return Eof();
        const char c = s_[i_];
        if (stack_.back() == '{') {
          if (c == ',') {
            ++i_;
            // A comma in an object must lead to another key, so {"a":1,} fails here on the closing
            // brace.
            if (!Key()) return std::move(result_);
            break;
          }
          if (c == '}') {
            ++i_;
            stack_.pop_back();
            continue;
          }
          return Error("after object key:value pair");
        }
        if (c == ',') {
          ++i_;
          // Goes back to Value, which has no case for ']', so [1,] is rejected.
          break;
        }
        if (c == ']') {
          ++i_;
          stack_.pop_back();
          continue;
        }
        return Error("after array element");
      }
    }
  }

 private:
  bool AtEnd() const { return i_ >= s_.size(); }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  // Needs i_ within the text. QuoteChar gets the whole remainder, not one byte, so that a
  // multi-byte character can be shown complete.
  ScanResult Error(std::string_view context) {
    result_.ok = false;
    result_.end = i_;
    result_.message = "invalid character " + QuoteChar(s_.substr(i_)) + " " + std::string(context);
    return std::move(result_);
  }
  ScanResult Eof() {
    result_.ok = false;
    result_.end = s_.size();
    result_.message = "unexpected end of JSON input";
    return std::move(result_);
  }
  // Running out of text takes precedence over the context, which is why callers that already know
  // they are at the end pass an empty one.
  bool Fail(std::string_view context) {
    result_ = AtEnd() ? Eof() : Error(context);
    return false;
  }

  // Reads one scalar, or opens a container (leaving i_ at the next value
  // or past an empty container).
  bool Value() {
    // Each turn goes one container deeper: for [[1 it pushes twice and then returns from Number
    // with both still open, leaving Run to close them.
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Fail("");
      const char c = s_[i_];
      switch (c) {
        case '{':
          if (!Push('{')) return false;
          ++i_;
          SkipSpace();
          if (!AtEnd() && s_[i_] == '}') {
            ++i_;
            stack_.pop_back();
            return true;
          }
          if (!Key()) return false;
          // Key has consumed the colon, so the next turn reads this member's value.
          continue;
        case '[':
          if (!Push('[')) return false;
          ++i_;
          SkipSpace();
          // The only place where ']' may directly follow '[' and white space; after an element,
          // Run handles the closing.
          if (!AtEnd() && s_[i_] == ']') {
            ++i_;
            stack_.pop_back();
            return true;
          }
          continue;
        case '"':
          ++i_;
          return String();
        case 't': return Literal("true");
        case 'f': return Literal("false");
        case 'n': return Literal("null");
        default:
          if (c == '-' || IsDigit(c)) return Number();
          return Fail("looking for beginning of value");
      }
    }
  }

  // An object key with its colon; i_ is before the key's opening quote.
  bool Key() {
    SkipSpace();
    if (AtEnd() || s_[i_] != '"') return Fail("looking for beginning of object key string");
    ++i_;
    if (!String()) return false;
    SkipSpace();
    if (AtEnd() || s_[i_] != ':') return Fail("after object key");
    ++i_;
    return true;
  }

  bool Push(char c) {
    // Checked before pushing, so at most kMaxDepth containers are open at once, and end points at
    // the bracket that went too far.
    if (stack_.size() >= kMaxDepth) {
      result_.ok = false;
      result_.end = i_;
      result_.message = "exceeded max depth";
      return false;
    }
    stack_.push_back(c);
    return true;
  }

  // i_ is just past the opening quote.
  bool String() {
    for (;;) {
      i_ = static_cast<std::size_t>(FindStringStop(s_.data() + i_, s_.data() + s_.size()) - s_.data());
      if (AtEnd()) return Fail("");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      // Only a backslash is left here: the search stops at quotes, control bytes and backslashes,
      // and the first two have returned.
      ++i_;
      if (AtEnd()) return Fail("");
      switch (s_[i_]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        case 'u':
          ++i_;
          // i_ moves with each digit, so an error names the exact byte that is not hex. Surrogate
          // halves are not paired here; Unescape deals with them.
          for (int k = 0; k < 4; ++k, ++i_) {
            if (AtEnd() || HexValue(s_[i_]) < 0) return Fail("in \\u hexadecimal character escape");
          }
          break;
        default:
          return Fail("in string escape code");
      }
    }
  }

  bool Literal(std::string_view word) {
    // The caller has matched the first letter, so comparison starts at the second.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (AtEnd() || s_[i_] != word[k]) {
        return Fail("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
    }
    return true;
  }

  bool Number() {
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd() || !IsDigit(s_[i_])) return Fail("in numeric literal");
    }
    // A leading zero stands alone: 01 ends after the 0, which is a complete value at the top level
    // but an error inside an array, where the 1 is neither comma nor bracket.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    if (!AtEnd() && s_[i_] == '.') {
      ++i_;
      if (AtEnd() || !IsDigit(s_[i_])) return Fail("after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    if (!AtEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!AtEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (AtEnd() || !IsDigit(s_[i_])) return Fail("in exponent of numeric literal");
      while (!AtEnd() && IsDigit(s_[i_])) ++i_;
    }
    // A number has no closing mark: at the top level it ends at the first
    // byte that cannot continue it.
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // One byte, '{' or '[', per open container, innermost last; after {"a":[ it holds "{[".
  std::string stack_;
  ScanResult result_;
};

}  // namespace

ScanResult ScanValue(std::string_view text) { return Scanner(text).Run(); }

bool IsNumber(std::string_view token) {
  // The scan would skip leading white space and accept other kinds of value, so the first byte is
  // checked here. Comparing the end with the size then rejects trailing bytes, as in "1 " or "01".
  if (token.empty() || (token[0] != '-' && !IsDigit(token[0]))) return false;
  const ScanResult r = ScanValue(token);
  return r.ok && r.end == token.size();
}

namespace {

// The first quote, backslash or control character in [p, end), or end. With
// kPadded the 16 bytes after end may be read, so no byte-wise tail is needed.
template <bool kPadded>
const char* FindStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i control_max = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Unpadded, a block is loaded only if all 16 bytes lie before end; of 20 bytes, the last 4 go to
  // the loop below. Padded, the last load may run up to 15 bytes past end.
  while (kPadded ? p < end : end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // An unsigned minimum with 0x1F leaves a byte unchanged only if it is at most 0x1F, so bytes
    // from 0x80 up are not taken for control characters.
    __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, backslash));
    if (const int mask = _mm_movemask_epi8(m); mask != 0) {
      // Bit k of the mask stands for byte k, so the lowest set bit is the earliest stop. In padded
      // mode it may lie beyond end and is cut back.
      const char* hit = p + __builtin_ctz(static_cast<unsigned>(mask));
      return hit < end ? hit : end;
    }
    p += 16;
  }
  if (kPadded) return end;
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return end;
}

}  // namespace

const char* FindStringStop(const char* p, const char* end) { return FindStop<false>(p, end); }

namespace {

// Reads four hex digits at h, or returns -1 if fewer than four bytes remain or one is not hex.
int Hex4(const char* h, const char* end) {
  if (end - h < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = HexValue(h[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Writes code as one to four bytes and returns the position after them; 0xE9 becomes C3 A9. The
// caller provides the room.
char* PutUtf8(char* w, unsigned code) {
  if (code < 0x80) {
    *w++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *w++ = static_cast<char>(0xC0 | (code >> 6));
    *w++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (code >> 12));
    *w++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (code >> 18));
    *w++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return w;
}

// Decodes escapes from q (at the first stop byte) up to the closing quote,
// writing to w, which has room for end - q bytes: no escape decodes to more
// bytes than it takes. Returns the closing quote and moves w past the
// output, or returns null on malformed input.
template <bool kPadded>
const char* Unescape(const char* q, const char* end, char*& w) {
  for (;;) {
    if (q >= end || static_cast<unsigned char>(*q) < 0x20) return nullptr;
    if (*q == '"') return q;
    // A backslash.
    if (end - q < 2) return nullptr;
    const char e = q[1];
    q += 2;
    switch (e) {
      case '"': *w++ = '"'; break;
      case '\\': *w++ = '\\'; break;
      case '/': *w++ = '/'; break;
      case 'b': *w++ = '\b'; break;
      case 'f': *w++ = '\f'; break;
      case 'n': *w++ = '\n'; break;
      case 'r': *w++ = '\r'; break;
      case 't': *w++ = '\t'; break;
      case 'u': {
        const int u = Hex4(q, end);
        if (u < 0) return nullptr;
        q += 4;
        auto code = static_cast<unsigned>(u);
        if (code >= 0xD800 && code <= 0xDFFF) {
          // Only a high half followed by an escaped low half makes a pair;
          // anything else is a lone half, shown as U+FFFD.
          int low = -1;
          if (code < 0xDC00 && end - q >= 6 && q[0] == '\\' && q[1] == 'u') low = Hex4(q + 2, end);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00);
            q += 6;
          } else {
            code = 0xFFFD;
          }
        }
        w = PutUtf8(w, code);
        break;
      }
      default:
        return nullptr;
    }
    // Copies the plain run up to the next stop in one go, which restores the loop's condition that
    // q is at a stop byte or at end.
    const char* r = FindStop<kPadded>(q, end);
    std::memcpy(w, q, static_cast<std::size_t>(r - q));
    w += r - q;
    q = r;
  }
}

}  // namespace

namespace {

// Without escapes, view points straight into the input and storage is untouched; otherwise it
// points into storage and lasts only until that is next changed. The input must therefore outlive
// view and must not itself lie in storage.
template <bool kPadded>
const char* Read(const char* p, const char* end, std::string& storage, std::string_view& view) {
  const char* q = FindStop<kPadded>(p, end);
  if (q < end && *q == '"') {
    view = std::string_view(p, static_cast<std::size_t>(q - p));
    return q;
  }
  const char* close = nullptr;
  // Sized for the longest possible output, then cut to the length the callback returns. An
  // unterminated string or raw control byte also comes this way, and Unescape answers it with
  // null; view then holds just the part decoded so far.
  storage.resize_and_overwrite(static_cast<std::size_t>(end - p), [&](char* buf, std::size_t) {
    std::memcpy(buf, p, static_cast<std::size_t>(q - p));
    char* w = buf + (q - p);
    close = Unescape<kPadded>(q, end, w);
    return static_cast<std::size_t>(w - buf);
  });
  view = storage;
  return close;
}

}  // namespace

const char* ReadString(const char* p, const char* end, std::string& storage, std::string_view& view) {
  return Read<false>(p, end, storage, view);
}

const char* ReadStringPadded(const char* p, const char* end, std::string& storage, std::string_view& view) {
  return Read<true>(p, end, storage, view);
}

bool IsValidUtf8(std::string_view s) { return strings::IsValidUTF8(s); }

// Copies valid stretches whole and replaces each undecodable byte by its own U+FFFD: 61 FF 62
// becomes 61 EF BF BD 62. s must not view out, whose buffer may move.
void AppendSanitizedUtf8(std::string& out, std::string_view s) {
  // A replacement adds two bytes, so the spare 16 cover eight of them before the string has to
  // grow.
  out.reserve(out.size() + s.size() + 16);
  unsigned code = 0;
  // Start of the bytes accepted but not yet appended.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = strings::DecodeRune(s, i, code);
    if (len != 0) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append("\xEF\xBF\xBD");
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
}

std::string QuoteChar(std::string_view s) {
  if (s.empty()) return "''";
  const auto c = static_cast<unsigned char>(s[0]);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  if (c < 0x20 || c == 0x7F) return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  unsigned code = 0;
  const std::size_t len = strings::DecodeRune(s, 0, code);
  // No character decodes here, so the single byte is shown in hex, such as '\xff'.
  if (len == 0) return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
  if (code == 0x2028 || code == 0x2029 || (code >= 0x80 && code < 0xA0)) {
    std::string out = "'\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
    return out + "'";
  }
  return "'" + std::string(s.substr(0, len)) + "'";
}

}  // namespace ovrin::json::syntax
