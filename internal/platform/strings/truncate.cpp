#include "internal/platform/strings/truncate.hpp"

#include <cstdint>

#include "internal/platform/strings/utf8.hpp"

namespace ovrin::strings {

std::string TruncateRunes(std::string_view s, std::size_t limit) {
  // Fewer bytes than the limit means fewer code points: nothing to count.
  if (s.size() <= limit) return std::string(s);
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < limit) {
    std::uint32_t r = 0;
    const std::size_t len = DecodeRune(s, i, r);
    i += len == 0 ? 1 : len;
    ++count;
  }
  if (i >= s.size()) return std::string(s);
  std::string out;
  out.reserve(i + 3);
  out.append(s.substr(0, i));
  out.append("...");
  return out;
}

}  // namespace ovrin::strings
