#pragma once

// The client's "Prefer: wait=N" (RFC 7240): how long it is willing to wait
// for an accepted write to finish before being answered.

#include <chrono>
#include <optional>

#include "internal/platform/http/http.hpp"

namespace ovrin::handler {

inline constexpr std::chrono::seconds kMaxPreferWait{60};

// The first "wait" preference of the request's Prefer fields, capped at
// kMaxPreferWait; absent when there is none, when its value is not a
// number of seconds, or when it is 0. As RFC 7240 asks, a preference that
// cannot be honoured is ignored, never refused.
std::optional<std::chrono::seconds> preferWait(const http::Headers& headers);

}  // namespace ovrin::handler
