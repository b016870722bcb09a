#pragma once

// Byte-level JSON helpers shared by the reader: a validating scanner that
// finds where the first value of a text ends, string unescaping with
// replacement characters, and UTF-8 repair. Internal to the json library.

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrin::json::syntax {

// Deepest nesting of arrays and objects accepted in one value.
inline constexpr std::size_t kMaxDepth = 10000;

struct ScanResult {
  bool ok = false;
  // ok: offset just past the value. Otherwise: offset of the offending byte.
  std::size_t end = 0;
  // Why the value is malformed, e.g. "invalid character '}' looking for
  // beginning of value"; empty when ok.
  std::string message;
};

// Checks that text starts (after white space) with one complete JSON value
// and finds its end; whatever follows the value is not looked at. Strings
// may hold any bytes except unescaped control characters: UTF-8 validity is
// not a syntax matter.
ScanResult ScanValue(std::string_view text);

// Whether token is exactly one JSON number (no sign other than a leading
// minus, no leading zeros, digits after "." and "e").
bool IsNumber(std::string_view token);

// Reads the body of a string literal: p points just after the opening quote
// and the closing quote must lie before end. Returns the closing quote, or
// null when an escape is malformed, a control character is not escaped or
// the quote is missing. A body without escapes is returned as a view of the
// input (storage untouched); otherwise it is decoded into storage, which
// view then shows. Lone or mismatched UTF-16 surrogates become U+FFFD.
const char* ReadString(const char* p, const char* end, std::string& storage, std::string_view& view);

// The same for input followed by at least 16 readable bytes past end (the
// parser's padded buffer), which lets the search read whole blocks.
const char* ReadStringPadded(const char* p, const char* end, std::string& storage, std::string_view& view);

// The first quote, backslash or control character in [p, end), or end.
const char* FindStringStop(const char* p, const char* end);

// Whether s is valid UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view s);

// Appends s with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD.
void AppendSanitizedUtf8(std::string& out, std::string_view s);

// A byte as shown in error texts: 'x', '\n', '\'' or, for a non-ASCII
// character, the character itself; an invalid byte as '\xff'. s starts at
// the byte.
std::string QuoteChar(std::string_view s);

}  // namespace ovrin::json::syntax
