#pragma once

#include <string_view>

#include "internal/platform/http/http.hpp"

namespace ovrin::middleware {

// The API key a request names: its "X-API-Key" header, or else the token of
// an "Authorization: Bearer <key>" header (the scheme compared without
// regard to case, as HTTP has it), which is how many agent runtimes send a
// key. X-API-Key wins when both are present. Any other scheme (Basic, ...)
// names no key. Empty when the request has none. The view lives as long as
// the request's headers do.
std::string_view RequestAPIKey(const http::Headers& headers);

}  // namespace ovrin::middleware
