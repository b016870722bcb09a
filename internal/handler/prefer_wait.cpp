#include "internal/handler/prefer_wait.hpp"

#include <string_view>

#include "internal/platform/strings/fold.hpp"
#include "internal/platform/strings/trim.hpp"

namespace ovrin::handler {

namespace {

// The position of the first c in s outside a quoted string, or npos.
std::size_t findUnquoted(std::string_view s, char c) {
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == c) {
      return i;
    }
  }
  return std::string_view::npos;
}

// delta-seconds, capped; absent for anything else.
std::optional<std::chrono::seconds> seconds(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty()) return std::nullopt;
  long long n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n <= kMaxPreferWait.count()) n = n * 10 + (c - '0');
  }
  if (n == 0) return std::nullopt;
  return std::chrono::seconds(n > kMaxPreferWait.count() ? kMaxPreferWait.count() : n);
}

}  // namespace

std::optional<std::chrono::seconds> preferWait(const http::Headers& headers) {
  for (std::string_view field : headers.Values("Prefer")) {
    while (!field.empty()) {
      const std::size_t comma = findUnquoted(field, ',');
      std::string_view pref = field.substr(0, comma);
      field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
      pref = pref.substr(0, findUnquoted(pref, ';'));  // its parameters do not matter here
      const std::size_t eq = pref.find('=');
      const std::string_view name = strings::TrimSpace(pref.substr(0, eq));
      if (!strings::EqualFoldASCII(name, "wait")) continue;
      // Only the first instance of a preference counts.
      if (eq == std::string_view::npos) return std::nullopt;
      return seconds(strings::TrimSpace(pref.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace ovrin::handler
