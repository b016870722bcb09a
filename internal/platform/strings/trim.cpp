#include "internal/platform/strings/trim.hpp"

#include <cstdint>

#include "internal/platform/strings/utf8.hpp"

namespace ovrin::strings {

namespace {

bool IsSpace(std::uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The length of the white-space character that ends at s[end-1], or 0.
std::size_t SpaceEndingAt(std::string_view s, std::size_t end) {
  // A UTF-8 sequence is at most four bytes; try each possible start.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    std::uint32_t r = 0;
    if (DecodeRune(s, end - len, r) == len) return IsSpace(r) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::uint32_t r = 0;
    const std::size_t len = DecodeRune(s, begin, r);
    if (len == 0 || !IsSpace(r)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t len = SpaceEndingAt(s, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

}  // namespace ovrin::strings
