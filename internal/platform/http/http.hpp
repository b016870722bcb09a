#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.hpp"

namespace ovrin::http {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // First value of the field, or empty.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every value of the field by this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;
  std::string target;     // as received: path and query
  std::string path;       // target up to "?", percent-decoded
  std::string raw_query;  // after "?", as received
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string body;
  std::string remote_addr;  // "host:port"; IPv6 hosts in brackets
  // The {name} segments of the route that matched and their percent-decoded
  // values, in pattern order; filled by the router.
  std::vector<std::pair<std::string, std::string>> path_values;
  // Ends when the client goes away, the server shuts down past its grace
  // period, or the handler's own deadline passes.
  ctx::Context context = ctx::Context::Background();

  // The value of the matched route's {name} segment; empty when there is none.
  [[nodiscard]] std::string_view PathValue(std::string_view name) const {
    for (const auto& [key, value] : path_values) {
      if (key == name) return value;
    }
    return {};
  }
};

// A buffered response: handlers set headers and status and append the body;
// the server sends it whole once the handler returns. Status and body stay
// readable afterwards, so middlewares need no wrapper to learn what was written.
class ResponseWriter {
 public:
  Headers& Header() { return headers_; }
  [[nodiscard]] const Headers& Header() const { return headers_; }

  // Sets the status; only the first call (or the first write) counts.
  void WriteHeader(int status);
  // Appends to the body; sets status 200 when none was set.
  void Write(std::string_view data);
  // The body buffer for writers that append in place; sets status 200 when none was set.
  std::string& Body();

  [[nodiscard]] int Status() const { return status_ == 0 ? 200 : status_; }
  [[nodiscard]] bool WroteHeader() const { return status_ != 0; }
  [[nodiscard]] const std::string& BodyView() const { return body_; }

  // The route pattern that served the request, recorded by the router.
  std::string route_pattern;

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

class Handler {
 public:
  Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  virtual ~Handler() = default;

  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;

  // Whether this request can be answered at once without blocking, on the
  // connection's I/O thread; everything else runs on the worker pool.
  [[nodiscard]] virtual bool ServesInline(const Request& /*r*/) const { return false; }
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
std::shared_ptr<Handler> MakeHandler(HandlerFunc fn);

// The reason phrase of a status code ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

}  // namespace ovrin::http
