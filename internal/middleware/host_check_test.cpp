/*
 * Checks the host policy from both sides: whole requests sent through the HostCheck middleware to
 * a counting handler, and Origin values given straight to HostPolicy. Requests are built with any
 * number of Host fields, since none and two must both be refused on a loopback listener. A further
 * test covers what the wrapper tells the server about inline answers, streaming and spooling,
 * which has to follow the wrapped handler for admitted requests and not for refused ones.
 */
#include "internal/middleware/host_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::middleware {
namespace {

// Keeps a reference to calls, so the counter must outlive the handler.
std::shared_ptr<http::Handler> Answers200(int& calls) {
  return http::MakeHandler([&calls](http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.WriteHeader(200);
  });
}

http::Request WithHosts(std::vector<std::string> hosts) {
  http::Request r;
  r.method = "GET";
  r.target = r.path = "/v1alpha2/nimbs/memories";
  // Add keeps repeated fields apart, which the two-Host case needs; an empty list sends no Host at
  // all.
  for (const std::string& host : hosts) r.headers.Add("Host", host);
  return r;
}

TEST(HostCheck, LoopbackListenerAnswersOnlyItsOwnNames) {
  struct Case {
    std::string listen;
    std::vector<std::string> allowed;
    std::vector<std::string> hosts;  // the Host fields sent
    bool admitted;
  };
  // A bare "::1" is refused though "[::1]:8080" passes: in a Host field an IPv6 address needs its
  // brackets.
  const std::vector<Case> cases = {
      {"127.0.0.1", {}, {"localhost:8080"}, true},
      {"127.0.0.1", {}, {"127.0.0.1:8080"}, true},
      {"127.0.0.1", {}, {"[::1]:8080"}, true},
      {"::1", {}, {"LOCALHOST"}, true},
      {"localhost", {}, {"localhost."}, true},
      // The rebinding attacker's own name, in any spelling.
      {"127.0.0.1", {}, {"evil.example:8080"}, false},
      {"127.0.0.1", {}, {"localhost.evil.example"}, false},
      {"127.0.0.1", {}, {"127.0.0.1.nip.io:8080"}, false},
      {"127.0.0.1", {}, {""}, false},
      {"127.0.0.1", {}, {}, false},
      {"127.0.0.1", {}, {"localhost", "evil.example"}, false},
      {"127.0.0.1", {}, {"::1"}, false},
      {"127.0.0.1", {"memory.example"}, {"Memory.Example:443"}, true},
      {"127.0.0.1", {"memory.example"}, {"memory.example.evil"}, false},
      // Every interface: Host is checked only once names are listed.
      {"", {}, {"evil.example:8080"}, true},
      {"0.0.0.0", {}, {}, true},
      {"0.0.0.0", {"memory.example"}, {"memory.example"}, true},
      {"0.0.0.0", {"memory.example"}, {"127.0.0.1:8080"}, true},
      {"0.0.0.0", {"memory.example"}, {"10.0.0.5:8080"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " Host " + (c.hosts.empty() ? "(none)" : c.hosts.front()));
    int calls = 0;
    auto policy = std::make_shared<const HostPolicy>(HostPolicy::ForListener(c.listen, c.allowed));
    auto handler = HostCheck(policy)(Answers200(calls));
    http::Request r = WithHosts(c.hosts);
    http::ResponseWriter w;
    handler->ServeHTTP(w, r);
    // The count shows that a refusal never reached the inner handler, which the status alone would
    // not.
    EXPECT_EQ(calls == 1, c.admitted);
    if (c.admitted) {
      EXPECT_EQ(w.Status(), 200);
      continue;
    }
    EXPECT_EQ(w.Status(), 403);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.BodyView(), "{\"error\":\"host not allowed\"}\n");
    EXPECT_TRUE(handler->ServesInline(r)) << "a refusal waits for no worker";
    EXPECT_FALSE(handler->StreamsBody(r)) << "a refused upload is no stream for the handler";
  }
}

TEST(HostCheck, AdmittedRequestsKeepTheHandlersManner) {
  int calls = 0;
  // Answers true to both body questions, so a false from the wrapper can only be its own refusal.
  struct Streaming final : http::ForwardingHandler {
    using ForwardingHandler::ForwardingHandler;
    void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { next_->ServeHTTP(w, r); }
    [[nodiscard]] bool StreamsBody(const http::Request&) const override { return true; }
    [[nodiscard]] bool SpoolsBody(const http::Request&) const override { return true; }
  };
  auto policy = std::make_shared<const HostPolicy>(HostPolicy::ForListener("127.0.0.1", {}));
  auto handler = HostCheck(policy)(std::make_shared<Streaming>(Answers200(calls)));
  const http::Request ok = WithHosts({"localhost:9"});
  // Admitted, so the wrapped handler's own answer comes through instead of the true a refusal
  // gives.
  EXPECT_FALSE(handler->ServesInline(ok));
  EXPECT_TRUE(handler->StreamsBody(ok));
  EXPECT_TRUE(handler->SpoolsBody(ok));
  const http::Request refused = WithHosts({"elsewhere.example"});
  EXPECT_TRUE(handler->ServesInline(refused));
  EXPECT_FALSE(handler->SpoolsBody(refused)) << "a refused upload is answered at once, not spooled";
}

TEST(HostPolicy, OriginsAreComparedWithTheNamesNeverWithHost) {
  // Enforcement is off, under which any Host is admitted; Origin is compared all the same.
  const HostPolicy policy(false, {"memory.example"});
  const struct {
    std::string_view origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:8080", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:3000", true},
      {"HTTP://LocalHost", true},
      {"https://memory.example", true},
      {"https://memory.example:8443", true},
      {"http://evil.example:8080", false},
      {"http://localhost.evil.example", false},
      {"ws://localhost", false},
      {"file://localhost", false},
      {"null", false},
      {"localhost:8080", false},
      {"http://localhost/path", false},
      {"http://evil.example@localhost", false},
      {"http://", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.AllowsOrigin(c.origin), c.allowed) << c.origin;
  }
}

}  // namespace
}  // namespace ovrin::middleware
