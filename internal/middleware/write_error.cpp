/*
 * Builds an error answer: content type and status first, then the body, where json::AppendString
 * writes the message as a JSON string.
 */
#include "internal/middleware/write_error.hpp"

#include "internal/platform/json/writer.hpp"

namespace ovrin::middleware {

void WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string& body = w.Body();
  body.append("{\"error\":");
  json::AppendString(body, message);
  body.append("}\n");
}

}  // namespace ovrin::middleware
