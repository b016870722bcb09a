/*
 * Cuts marked memory blocks out of message texts and joins messages into one role-prefixed text.
 * The list form of the stripping calls the single-text form on each message and then trims.
 * Formatting does no stripping of its own, so a caller that wants both has to strip first.
 */
#include "internal/service/conversation.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "internal/platform/strings/trim.hpp"
#include "internal/platform/strings/utf8.hpp"

namespace ovrin::service {

namespace {

constexpr std::string_view kOpen = "<relevant-memories>";
constexpr std::string_view kClose = "</relevant-memories>";

// Appends r as one to four UTF-8 bytes; r must be a valid code point, since only its size is
// looked at. For 0xC9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 9 = 0x89.
void AppendRune(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Upper case of one code point by the C library's Unicode tables (the
// built-in C.UTF-8 locale); ASCII only if that locale cannot be had.
std::uint32_t ToUpper(std::uint32_t r) {
  // Created on the first call and kept for the life of the process; the initialisation of a local
  // static is thread-safe. Passing the locale explicitly keeps the result independent of the
  // process's global one.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 != static_cast<locale_t>(nullptr)) {
    return static_cast<std::uint32_t>(towupper_l(static_cast<wint_t>(r), utf8));
  }
  return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
}

// The role with its first character upper-cased; a role that does not start
// with a valid character is left as it is.
void AppendRole(std::string& out, std::string_view role) {
  if (role.empty()) return;
  std::uint32_t r = 0;
  const std::size_t len = strings::DecodeRune(role, 0, r);
  if (len == 0) {
    out.append(role);
    return;
  }
  // Encoded anew rather than patched in place, because the upper-case form may take a different
  // number of bytes.
  AppendRune(out, ToUpper(r));
  out.append(role.substr(len));
}

}  // namespace

std::string stripMemoryTags(std::string_view s) {
  std::string out;
  for (;;) {
    const auto open = s.find(kOpen);
    if (open == std::string_view::npos) {
      out.append(s);
      return out;
    }
    out.append(s.substr(0, open));
    // The search starts behind the opening marker and ignores further opening markers, so a nested
    // one goes with the block around it.
    const auto close = s.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) return out;
    s.remove_prefix(close + kClose.size());
  }
}

std::vector<IngestMessage> stripInjectedContext(const std::vector<IngestMessage>& messages) {
  std::vector<IngestMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    const std::string cleaned = stripMemoryTags(m.Content);
    // A view into cleaned, which dies with this iteration; hence the copy made when the message is
    // stored.
    const std::string_view trimmed = strings::TrimSpace(cleaned);
    if (trimmed.empty()) continue;
    out.push_back({m.Role, std::string(trimmed)});
  }
  return out;
}

std::string formatConversation(const std::vector<IngestMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    AppendRole(out, m.Role);
    out.append(": ");
    out.append(m.Content);
    out.append("\n\n");
  }
  // Drops the blank line after the last message, along with any blanks that end its content;
  // blanks inside the text stay.
  return std::string(strings::TrimSpace(out));
}

}  // namespace ovrin::service
