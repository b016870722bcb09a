/*
 * Finds a request's API key as a view into its headers, trying the dedicated header before the
 * bearer token.
 */
#include "internal/middleware/api_key.hpp"

#include "internal/platform/strings/fold.hpp"
#include "internal/platform/strings/trim.hpp"

namespace ovrin::middleware {

std::string_view RequestAPIKey(const http::Headers& headers) {
  if (const std::string_view key = headers.Get("X-API-Key"); !key.empty()) return key;
  const std::string_view auth = strings::TrimSpace(headers.Get("Authorization"));
  // credentials = auth-scheme 1*SP token
  const auto gap = auth.find_first_of(" \t");
  // "Bearer   " is trimmed to "Bearer" first, so it ends here without a key.
  if (gap == std::string_view::npos) return {};
  if (!strings::EqualFoldASCII(auth.substr(0, gap), "bearer")) return {};
  return strings::TrimSpace(auth.substr(gap + 1));
}

}  // namespace ovrin::middleware
