/*
 * Renders text for messages by walking it one code point at a time. Each step hands the current
 * offset to DecodeRune, whose result is either a length to advance by or 0, taken as one stray
 * byte. Quote then copies the sequence, writes a short escape or spells out a hex escape, with
 * IsPrintable choosing between copy and hex. RuneCount walks by the same stepping rule without
 * building any output.
 */
#include "internal/platform/strings/quote.hpp"

#include "internal/platform/strings/utf8.hpp"

#include <cstdint>

namespace ovrin::strings {

namespace {

constexpr char kHex[] = "0123456789abcdef";


bool IsPrintable(std::uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F)) {
    return false;  // invisible spaces, separators and format characters
  }
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // Masking to the low sixteen bits catches the last two code points of every plane, such as
  // U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

// Writes exactly the given number of digits, highest first: 0x2028 with 4 digits shifts by 12, 8,
// 4 and 0 and gives 2028.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t r = 0;
    const std::size_t len = DecodeRune(s, i, r);
    // Only one byte is consumed here, so a valid character right after a broken sequence is still
    // decoded as itself.
    if (len == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out.append("\\x");
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          AppendHex(out, r, 4);
        } else {
          out.append("\\U");
          AppendHex(out, r, 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t r = 0;
    const std::size_t len = DecodeRune(s, i, r);
    // Stepping by 0 would never end the loop, so an undecodable byte moves on by one.
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

}  // namespace ovrin::strings
