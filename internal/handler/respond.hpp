#pragma once

// The only ways the API reads and writes JSON bodies.

#include <functional>
#include <string>
#include <string_view>

#include "internal/domain/errors.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::handler {

using WriteValue = std::function<void(json::Writer&)>;

// Sets the JSON content type and the status, then writes the value and a
// line break; without a value no body is written.
void respond(http::ResponseWriter& w, int status, const WriteValue& value = nullptr);

// What the API answers for an error: the domain's errors with their status
// and message, a request out of time as 503 "request timed out, retry
// later" (retry_after set), anything else as 500 "internal server error".
// Logs what an operator must see (time-outs as warnings, internal errors).
struct ErrorAnswer {
  int status = 500;
  std::string message;
  bool retry_after = false;
};
ErrorAnswer classifyError(const errors::Error& err, const log::Logger& logger);

// Answers an error: the domain's errors with their status and message,
// anything else as 500 "internal server error" after logging it, so that
// internal messages never reach the client.
void handleError(http::ResponseWriter& w, const errors::Error& err, const log::Logger& logger);

// Fails with a validation error that answers 400 ("invalid JSON: ...").
errors::Status decodeFailure(const errors::Error& cause);

// Reads the request body's first JSON value into target.
template <class T>
errors::Status decode(const http::Request& r, T& target) {
  if (auto st = json::Decode(r.body, target); !st) return decodeFailure(st.error());
  return {};
}

}  // namespace ovrin::handler
