/*
 * Runs a table of requests through the CORS middleware wrapped around a handler that refuses with
 * 400 and counts its calls. The status and the counter together tell whether the middleware
 * answered or the request went on to the chain. No case needs a server, since request and response
 * are built by hand.
 */
#include "internal/middleware/cors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::middleware {
namespace {

// What the identity check would do to a request without a key.
std::shared_ptr<http::Handler> RefusesWithoutKey(int& calls) {
  // Holds calls by reference, so the counter must outlive the handler.
  return http::MakeHandler([&calls](http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.WriteHeader(400);
  });
}

TEST(CORS, PreflightsOfListedOriginsAreAnsweredBeforeTheChain) {
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::string method, origin, request_method;
    int status;
    bool reached_chain;
    std::string allow_origin;  // the Access-Control-Allow-Origin sent, empty for none
  };
  // The 400 cases must reach the chain, even when the origin is listed; the 204 case must not.
  const std::vector<Case> cases = {
      {"nothing listed: today's answers", {}, "OPTIONS", "https://app.example", "POST", 400, true, ""},
      {"listed preflight", {"https://app.example"}, "OPTIONS", "https://app.example", "POST", 204, false,
       "https://app.example"},
      {"listed simple request", {"https://app.example"}, "GET", "https://app.example", "", 400, true,
       "https://app.example"},
      {"unlisted origin", {"https://app.example"}, "OPTIONS", "https://evil.example", "POST", 400, true, ""},
      {"OPTIONS that is no preflight", {"https://app.example"}, "OPTIONS", "https://app.example", "", 400, true,
       "https://app.example"},
      {"no origin", {"https://app.example"}, "GET", "", "", 400, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto handler = CORS(c.allowed)(RefusesWithoutKey(calls));
    http::Request r;
    r.method = c.method;
    // An empty field in the table means the header is not set at all.
    if (!c.origin.empty()) r.headers.Set("Origin", c.origin);
    if (!c.request_method.empty()) r.headers.Set("Access-Control-Request-Method", c.request_method);
    http::ResponseWriter w;
    handler->ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(calls > 0, c.reached_chain);
    EXPECT_EQ(w.Header().Get("Access-Control-Allow-Origin"), c.allow_origin);
    // Vary is checked just where an origin was allowed.
    if (!c.allow_origin.empty()) {
      EXPECT_EQ(w.Header().Get("Vary"), "Origin");
    }
    if (c.status == 204) {
      // One name out of each list is enough to show that the list was sent.
      EXPECT_NE(w.Header().Get("Access-Control-Allow-Headers").find("X-API-Key"), std::string_view::npos);
      EXPECT_NE(w.Header().Get("Access-Control-Allow-Methods").find("DELETE"), std::string_view::npos);
      // A request answered 204 without the chain must also be reported as served inline.
      EXPECT_TRUE(handler->ServesInline(r));
    }
  }
}

}  // namespace
}  // namespace ovrin::middleware
