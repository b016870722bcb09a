#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/http.hpp"

namespace ovrin::http {

// Wraps the next handler; runs code before and after it, or answers itself.
using Middleware = std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler> next)>;

// The route table a Router is built from.
//
// Patterns are "/" or "/seg/seg/...", where a segment is a literal or
// "{name}", which matches one non-empty segment. Paths match exactly: no
// trailing-slash or case folding, no implicit HEAD for GET. Where a literal
// and a parameter could both take a segment, the literal is tried first.
class Routes {
 public:
  Routes() = default;
  Routes(Routes&&) = default;
  Routes& operator=(Routes&&) = default;
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;
  ~Routes();

  // Middlewares of this level, first added outermost. At the top level they
  // run for every request, the 404 and 405 answers included.
  Routes& Use(Middleware middleware);

  Routes& Handle(std::string_view method, std::string_view pattern,
                 std::shared_ptr<Handler> handler);
  Routes& HandleFunc(std::string_view method, std::string_view pattern, HandlerFunc fn);

  // Routes below prefix (which may hold "{name}" segments); their patterns
  // are relative to it, "/" naming the prefix itself. The group's
  // middlewares run for every request whose path lies under the prefix, the
  // prefix itself included, before the group's routes are matched, so they
  // also run ahead of the group's 404 and 405 answers. The returned group
  // lives as long as this object.
  Routes& Group(std::string_view prefix);

 private:
  friend class RouterBuilder;

  struct RouteDef {
    std::string method;
    std::string pattern;
    std::shared_ptr<Handler> handler;
  };

  std::string prefix_;
  std::vector<Middleware> middlewares_;
  std::vector<RouteDef> routes_;
  std::vector<std::unique_ptr<Routes>> groups_;
};

// Serves requests by the route table it was built from; immutable, so any
// number of threads may use it at once.
//
// Routing reads the raw path of the request target: only a literal "/"
// separates segments, and each segment is percent-decoded on its own. An
// escaped slash ("%2F") is therefore data inside its segment: it can never
// add a segment, move a value into another parameter or reach a route that
// the unescaped path would name. A parameter value keeps it as "/".
//
// On a match the router records the route's full pattern in
// ResponseWriter::route_pattern and the parameters in Request::path_values.
// A path under a group prefix that no route of the group serves records
// the prefix followed by "/*"; a path outside every route and group
// records nothing.
class Router final : public Handler {
 public:
  explicit Router(std::shared_ptr<Handler> chain) : chain_(std::move(chain)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override;
  // Asks the handlers that would serve r; the 404 and 405 answers never block.
  [[nodiscard]] bool ServesInline(const Request& r) const override;
  // Ask the handler that would serve r; the 404 and 405 answers read bodies
  // whole and refuse with the server's default words.
  [[nodiscard]] bool StreamsBody(const Request& r) const override;
  [[nodiscard]] bool SpoolsBody(const Request& r) const override;
  void ServeRefusal(ResponseWriter& w, const Request& r) const override;

 private:
  std::shared_ptr<Handler> chain_;  // the top-level middlewares around the dispatcher
};

// Checks the table and builds the router. Fails on a malformed method or
// pattern, a method registered twice for one pattern, or a route or group
// that would take paths a group already owns.
errors::Result<std::shared_ptr<Router>> NewRouter(const Routes& routes);

// The default answers of the router.
void NotFound(ResponseWriter& w);
void MethodNotAllowed(ResponseWriter& w, std::string_view allow);

}  // namespace ovrin::http
