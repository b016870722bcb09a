#pragma once

#include <cstddef>
#include <string_view>

namespace ovrin::strings {

// Whether a and b are equal when ASCII letters are compared without regard to
// case (header names, tokens); other bytes must match exactly.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ovrin::strings
