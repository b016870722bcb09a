#pragma once

// The outer middlewares every request passes: crash recovery, the request
// ID and the request log.

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::handler {

// A handler that fails unexpectedly (throws) gets 500 with an empty body;
// the failure goes to standard error and the process goes on.
std::shared_ptr<http::Handler> Recoverer(std::shared_ptr<http::Handler> next);

// The request's ID: its "X-Request-Id" header, or a generated one.
extern const http::Request::ValueKey kRequestIDKey;
http::Middleware RequestID();
// The ID the middleware attached, or empty.
std::string_view requestID(const http::Request& r);

// Logs "request" once the rest of the chain has answered.
http::Middleware RequestLogger(log::Logger logger);

// The path of a request that matched no route, as the request log shows
// it. Tenants named in the path ("/v1alpha1/nimbs/<tenant>/...", or a
// mistyped "/v1alpha1/<tenant>/...") are API keys, so that segment is cut
// to what domain::LoggableTenantID shows; other paths stay as they came.
std::string loggablePath(std::string_view path);

// "<host>/<ten random characters>-": what generated request IDs begin with.
std::string requestIDPrefix();

}  // namespace ovrin::handler
