#pragma once

// Cross-origin requests from browsers, for the origins an operator lists.
// With no origin listed nothing changes: no CORS header is sent and a
// preflight goes on like any request (and is refused by the identity checks).

#include <string>
#include <vector>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace ovrin::middleware {

// For a request whose Origin is listed: a preflight (OPTIONS with
// Access-Control-Request-Method) is answered 204 at once, before any
// identity check, naming the methods and request headers the API takes;
// any other request gets Access-Control-Allow-Origin and the response
// headers a script may read. Every answer that depends on the origin says
// so in Vary.
http::Middleware CORS(std::vector<std::string> allowed_origins);

}  // namespace ovrin::middleware
