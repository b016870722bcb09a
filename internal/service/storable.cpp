/*
 * Decides from the given StorageRules whether text, identifiers, tags and raw JSON can be stored,
 * before the database is asked. The fault functions return a message for the first problem they
 * meet, or nothing, and the check functions turn that message into a validation error for the
 * named field. filterCanMatch applies the same text test to search criteria, but answers with a
 * plain false. The JSON scan is no parser: it relies on input that is already well-formed. Nothing
 * here keeps state between calls.
 */
#include "internal/service/storable.hpp"

#include <cstdint>

#include "internal/platform/strings/utf8.hpp"

namespace ovrin::service {

namespace {

using repository::StorageRules;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts once.
// The result is right only for valid UTF-8, so textFault has to run first.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at s[i] (the backslash), or -1.
long escapedUnit(std::string_view s, std::size_t i) {
  // The length test comes first, so a caller may pass an i near or past the end, as stringFault
  // does when looking for a low surrogate.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Numbers quoted in messages are clipped: one may run to a megabyte.
std::string clipped(std::string_view token) {
  constexpr std::size_t kShown = 32;
  if (token.size() <= kShown) return std::string(token);
  return std::string(token.substr(0, kShown)) + "...";
}

// The fault of the string literal starting at raw[i] (its opening quote), and
// i moved past its closing quote. nulRefused: whether a \u0000 escape is one.
std::optional<std::string> stringFault(std::string_view raw, std::size_t& i, bool nulRefused) {
  for (++i; i < raw.size() && raw[i] != '"'; ++i) {
    if (raw[i] != '\\') continue;
    const long unit = escapedUnit(raw, i);
    if (unit < 0) {
      ++i;  // a two-character escape
      continue;
    }
    if (unit == 0 && nulRefused) return "contains a NUL character (\\u0000)";
    // A low half seen here stands alone, because a paired one is skipped together with its high
    // half below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return "contains an unpaired surrogate escape";
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escapedUnit(raw, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return "contains an unpaired surrogate escape";
      i += 6;
    }
    i += 5;
  }
  ++i;
  return std::nullopt;
}

}  // namespace

// Works from digit counts and the exponent without converting the number, so a very long token
// costs one pass.
bool fitsNumeric(std::string_view token) {
  std::size_t i = 0;
  if (i < token.size() && token[i] == '-') ++i;
  const std::size_t intBegin = i;
  while (i < token.size() && isDigit(token[i])) ++i;
  const std::string_view intDigits = token.substr(intBegin, i - intBegin);
  std::string_view fracDigits;
  if (i < token.size() && token[i] == '.') {
    const std::size_t fracBegin = ++i;
    while (i < token.size() && isDigit(token[i])) ++i;
    fracDigits = token.substr(fracBegin, i - fracBegin);
  }
  // The server reads the exponent as a long and refuses one of INT_MAX/2 or
  // more either way, whatever the digits.
  constexpr std::int64_t kExponentLimit = 1073741823;
  std::int64_t exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    for (; i < token.size() && isDigit(token[i]); ++i) {
      exponent = exponent * 10 + (token[i] - '0');
      // Tested after every digit, so exponent cannot overflow however many digits follow.
      if (exponent >= kExponentLimit) return false;
    }
    if (negative) exponent = -exponent;
  }
  constexpr std::int64_t kMaxScale = 16383;       // digits after the point
  constexpr std::int64_t kMaxDecimalWeight = 131071;  // 10000^32767 is the top base-10000 digit
  // 1.50e-3 is 0.00150: two fraction digits plus three make a scale of 5. Trailing zeros count,
  // and a zero value is held to this limit too.
  const std::int64_t scale = static_cast<std::int64_t>(fracDigits.size()) - exponent;
  if (scale > kMaxScale) return false;
  // The weight counts from the first significant digit; zero has none.
  std::int64_t weight = static_cast<std::int64_t>(intDigits.size()) - 1 + exponent;
  bool nonzero = false;
  // Each leading zero lowers the weight by one. 0.0012 starts at 0 and drops to -3, the power of
  // ten of its first significant digit.
  for (const std::string_view digits : {intDigits, fracDigits}) {
    for (const char c : digits) {
      if (c != '0') {
        nonzero = true;
        break;
      }
      --weight;
    }
    // Without this second break, the zeros after the point in 100.001 would be subtracted as well.
    if (nonzero) break;
  }
  return !nonzero || weight <= kMaxDecimalWeight;
}

std::optional<std::string> textFault(std::string_view text, const StorageRules& rules) {
  if (!rules.nul_allowed && text.find('\0') != std::string_view::npos) return "contains a NUL character";
  if (!strings::IsValidUTF8(text)) return "is not valid UTF-8";
  return std::nullopt;
}

// The limit is in characters, not bytes. The message spells out the number, so it must change
// together with maxIdentifierRunes.
std::optional<std::string> identifierFault(std::string_view text, const StorageRules& rules) {
  if (auto fault = textFault(text, rules)) return fault;
  if (runeCount(text) > maxIdentifierRunes) return "too long (max 100 characters)";
  return std::nullopt;
}

std::optional<std::string> jsonFault(std::string_view raw, const StorageRules& rules) {
  if (!strings::IsValidUTF8(raw)) return "is not valid UTF-8";
  if (!rules.jsonb && !rules.mysql_json) return std::nullopt;
  int depth = 0;
  for (std::size_t i = 0; i < raw.size();) {
    const char c = raw[i];
    if (c == '"') {
      // Strings are consumed whole, so brackets and digits inside them reach neither the depth
      // count nor the number check.
      if (auto fault = stringFault(raw, i, rules.jsonb)) return fault;
    } else if (rules.jsonb && (c == '-' || isDigit(c))) {
      const std::size_t begin = i;
      while (i < raw.size() && (isDigit(raw[i]) || raw[i] == '-' || raw[i] == '+' || raw[i] == '.' ||
                                raw[i] == 'e' || raw[i] == 'E')) {
        ++i;
      }
      const std::string_view token = raw.substr(begin, i - begin);
      if (!fitsNumeric(token)) return "number " + clipped(token) + " out of range";
    } else {
      if (c == '[' || c == '{') {
        // depth rises only under mysql_json. Under jsonb alone the closing brackets take it below
        // zero, where nothing reads it.
        if (rules.mysql_json && ++depth > repository::mysqlJSONMaxDepth) {
          return "nests arrays and objects more than " + std::to_string(repository::mysqlJSONMaxDepth) +
                 " levels deep";
        }
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
    }
  }
  return std::nullopt;
}

errors::Status checkText(std::string_view field, std::string_view text, const StorageRules& rules) {
  if (auto fault = textFault(text, rules)) {
    return errors::Fail(domain::NewValidationError(std::string(field), std::move(*fault)));
  }
  return {};
}

errors::Status checkIdentifier(std::string_view field, std::string_view text, const StorageRules& rules) {
  if (auto fault = identifierFault(text, rules)) {
    return errors::Fail(domain::NewValidationError(std::string(field), std::move(*fault)));
  }
  return {};
}

// Stops at the first faulty tag; the error names the field "tags", not which tag it was.
errors::Status checkTags(const std::vector<std::string>& tags, const StorageRules& rules) {
  for (const auto& tag : tags) {
    if (auto st = checkText("tags", tag, rules); !st) return st;
  }
  return {};
}

errors::Status checkJSON(std::string_view field, std::string_view raw, const StorageRules& rules) {
  if (auto fault = jsonFault(raw, rules)) {
    return errors::Fail(domain::NewValidationError(std::string(field), std::move(*fault)));
  }
  return {};
}

// Uses textFault rather than identifierFault, so an overlong criterion still goes to the database.
// Search answers false with an empty page instead of an error.
bool filterCanMatch(const domain::MemoryFilter& filter, const StorageRules& rules) {
  for (const std::string* text : {&filter.Query, &filter.Source, &filter.State, &filter.MemoryType,
                                  &filter.AgentID, &filter.SessionID}) {
    if (textFault(*text, rules)) return false;
  }
  for (const auto& tag : filter.Tags) {
    if (textFault(tag, rules)) return false;
  }
  return true;
}

}  // namespace ovrin::service
