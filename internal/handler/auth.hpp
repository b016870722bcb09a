#pragma once

#include <memory>

#include "internal/domain/types.hpp"
#include "internal/platform/http/http.hpp"

namespace ovrin::handler {

// Where the identity middlewares leave the caller's tenant for the handlers.
extern const http::Request::ValueKey kAuthInfoKey;

void setAuthInfo(http::Request& r, domain::AuthInfo info);
// The request's AuthInfo, or null when no identity middleware ran.
const domain::AuthInfo* authInfo(const http::Request& r);

}  // namespace ovrin::handler
