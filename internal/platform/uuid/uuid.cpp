/*
 * Builds random version-4 UUID strings from kernel randomness: NewV4 has RandomBytes fill 16
 * bytes, overwrites the fixed version and variant bits, then prints the bytes as hex.
 */
#include "internal/platform/uuid/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ovrin::uuid {

errors::Status RandomBytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may deliver fewer bytes than asked, so each pass advances by what arrived; a call
  // interrupted by a signal is repeated.
  while (len > 0) {
    const ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail("read random bytes: " + std::system_category().message(errno));
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

errors::Result<std::string> NewV4() {
  std::array<std::uint8_t, 16> b{};
  if (auto st = RandomBytes(b.data(), b.size()); !st) return errors::Fail(st.error());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Bytes 4, 6, 8 and 10 open new groups, giving 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace ovrin::uuid
