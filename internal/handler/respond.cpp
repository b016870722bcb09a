/*
 * Turns the handlers' values and errors into JSON answers. An error goes from handleError to
 * classifyError, which picks the status and text and does the logging, then through writeErrorBody
 * to respond, which sets the content type and status before it produces a body. A body that does
 * not parse becomes a validation error in decodeFailure, which classifyError maps to 400.
 */
#include "internal/handler/respond.hpp"

#include <string>

namespace ovrin::handler {

void respond(http::ResponseWriter& w, int status, const WriteValue& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!value) return;
  std::string& body = w.Body();
  json::Writer writer(body);
  value(writer);
  // The status was set before the value ran, so a failure here is only logged and the status stays
  // as chosen.
  if (!writer.Status()) {
    log::Default().Error("failed to encode response", {{"err", writer.Status().error()}});
    return;
  }
  body.push_back('\n');
}

namespace {

void writeErrorBody(http::ResponseWriter& w, int status, std::string_view message) {
  // The lambda holds a view of the message, which is enough because respond runs it before
  // returning.
  respond(w, status, [message](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("error");
    jw.String(message);
    jw.EndObject();
  });
}

}  // namespace

ErrorAnswer classifyError(const errors::Error& err, const log::Logger& logger) {
  if (errors::Is(err, domain::ErrNotFound)) return {404, err.Message()};
  // Tested before ErrConflict, so an error that matches both answers 503 and not 409.
  if (errors::Is(err, domain::ErrWriteConflict)) return {503, err.Message()};
  if (errors::Is(err, domain::ErrConflict)) return {409, err.Message()};
  if (errors::Is(err, domain::ErrPreconditionFailed)) return {412, err.Message()};
  if (errors::Is(err, domain::ErrDuplicateKey)) return {409, "duplicate key: " + err.Message()};
  if (errors::Is(err, domain::ErrValidation)) return {400, err.Message()};
  // The request ran out of its time (a database or model that stopped
  // answering) or its client left: nothing went wrong that retrying later
  // would not mend.
  if (errors::Is(err, ctx::ErrDeadlineExceeded) || errors::Is(err, ctx::ErrCanceled)) {
    logger.Warn("request cut short", {{"err", err}});
    return {503, "request timed out, retry later", true};
  }
  logger.Error("internal error", {{"err", err}});
  return {500, "internal server error"};
}

void handleError(http::ResponseWriter& w, const errors::Error& err, const log::Logger& logger) {
  const ErrorAnswer answer = classifyError(err, logger);
  if (answer.retry_after) w.Header().Set("Retry-After", "1");
  writeErrorBody(w, answer.status, answer.message);
}

errors::Status decodeFailure(const errors::Error& cause) {
  return errors::Fail(domain::NewValidationError("", "invalid JSON: " + cause.Message()));
}

}  // namespace ovrin::handler
