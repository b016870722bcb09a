#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ovrin::strings {

// Decodes the UTF-8 sequence that starts at s[i] into r and returns its
// length in bytes, or 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
inline std::size_t DecodeRune(std::string_view s, std::size_t i, std::uint32_t& r) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (len > s.size() - i) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3Fu);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

// Whether the whole of s is valid UTF-8.
inline bool IsValidUTF8(std::string_view s) {
  std::uint32_t r = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace ovrin::strings
