/*
 * Runs the three outer middlewares together in a small router and checks what they log, attach and
 * answer. Chain joins them to one route whose behaviour the test supplies, while Recorder turns
 * log records into plain lines that can be compared. Requests are built in memory and served on
 * the calling thread, so the log can be read as soon as Serve returns, except for deferred
 * answers. Path masking and the service cache key are tested directly, without a router.
 */
#include "internal/handler/pipeline.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/handler/server.hpp"

namespace ovrin::handler {
namespace {

class Recorder final : public log::Handler {
 public:
  [[nodiscard]] bool Enabled(log::Level) const override { return true; }
  // Flattens a record to "message key=value key=value", keeping the order of the attributes, which
  // the tests rely on. A value that is neither a string nor a 64-bit integer leaves nothing after
  // its "=".
  void Handle(const log::Record& r) override {
    std::lock_guard lock(mu);
    std::string line(r.message);
    for (const log::Attr& a : r.attrs) {
      line += " " + std::string(a.key) + "=";
      std::visit(
          [&line](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
              line += std::string(v);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              line += std::to_string(v);
            }
          },
          a.value.Get());
    }
    lines.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Runs one request through a router made of the outer middlewares and one route.
struct Chain {
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  std::shared_ptr<http::Router> router;
  std::string seenID;

  explicit Chain(http::HandlerFunc endpoint) {
    http::Routes routes;
    routes.Use(Recoverer);
    routes.Use(RequestID());
    routes.Use(RequestLogger(log::Logger(log)));
    // The route captures this, so a Chain must stay where it was built; in a copy the router would
    // still write to the first object's seenID.
    routes.HandleFunc("GET", "/items/{id}", [this, endpoint](http::ResponseWriter& w, http::Request& r) {
      seenID = std::string(requestID(r));
      endpoint(w, r);
    });
    router = *http::NewRouter(routes);
  }

  http::ResponseWriter Serve(std::string path, std::string given_id = "") {
    http::Request r;
    r.method = "GET";
    r.path = path;
    r.target = path;
    // An empty ID leaves the header out, which makes the middleware generate one.
    if (!given_id.empty()) r.headers.Set("X-Request-Id", given_id);
    http::ResponseWriter w;
    router->ServeHTTP(w, r);
    return w;
  }
};

TEST(PipelineTest, RequestLogNamesTheRoutePatternAndTheID) {
  Chain chain([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(201); });
  chain.Serve("/items/42", "given-id-1");
  EXPECT_EQ(chain.seenID, "given-id-1");
  // No route matches, so the endpoint does not run and seenID keeps its old value. The log then
  // shows the raw path, passed through loggablePath, instead of a pattern.
  chain.Serve("/elsewhere");
  ASSERT_EQ(chain.log->lines.size(), 2U);
  EXPECT_TRUE(chain.log->lines[0].starts_with("request method=GET path=/items/{id} status=201 duration_ms="))
      << chain.log->lines[0];
  EXPECT_TRUE(chain.log->lines[0].ends_with(" request_id=given-id-1")) << chain.log->lines[0];
  EXPECT_TRUE(chain.log->lines[1].starts_with("request method=GET path=/elsewhere status=404 duration_ms="))
      << chain.log->lines[1];
}

TEST(PipelineTest, DeferredAnswerIsLoggedOnceFilledWithItsFinalStatus) {
  Chain chain([](http::ResponseWriter& w, http::Request&) {
    // The endpoint returns without a status; the callback supplies it when the test completes the
    // answer.
    w.Await(ctx::Context::Background(), [](http::ResponseWriter& done) { done.WriteHeader(200); });
  });
  http::ResponseWriter w = chain.Serve("/items/7", "deferred-id");
  EXPECT_TRUE(chain.log->lines.empty()) << "nothing is answered yet";
  // Runs the callback and then the logger's own step. The logged 200 shows that the order holds:
  // logging first would miss the final status.
  w.CompleteDeferred();
  ASSERT_EQ(chain.log->lines.size(), 1U);
  EXPECT_TRUE(chain.log->lines[0].starts_with("request method=GET path=/items/{id} status=200 duration_ms="))
      << chain.log->lines[0];
  EXPECT_TRUE(chain.log->lines[0].ends_with(" request_id=deferred-id")) << chain.log->lines[0];
}

TEST(PipelineTest, UnmatchedPathsLogNoTenantInFull) {
  // The long tenant keeps four characters before the stars, while the five-character one shows
  // none. Case and doubled slashes do not hide a tenant, and a path under another version or
  // prefix stays as it came.
  const std::pair<const char*, const char*> cases[] = {
      {"/v1alpha1/nimbs/secret-tenant-key/nothing", "/v1alpha1/nimbs/secr***/nothing"},
      {"/v1alpha1/nimbs/secret-tenant-key", "/v1alpha1/nimbs/secr***"},
      {"/v1alpha1/secret-tenant-key/memories", "/v1alpha1/secr***/memories"},
      {"//V1ALPHA1//Nimbs//secret-tenant-key/x", "//V1ALPHA1//Nimbs//secr***/x"},
      {"/v1alpha1/nimbs/", "/v1alpha1/nimbs/"},
      {"/v1alpha1/short", "/v1alpha1/***"},
      {"/v1alpha2/nimbs/memories/abc", "/v1alpha2/nimbs/memories/abc"},
      {"/nowhere/secret-tenant-key", "/nowhere/secret-tenant-key"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(loggablePath(path), want) << path;
}

TEST(PipelineTest, GeneratedIDsShareAPrefixAndCount) {
  Chain chain([](http::ResponseWriter&, http::Request&) {});
  std::set<std::string> ids;
  std::string prefix;
  for (int i = 0; i < 3; ++i) {
    chain.Serve("/items/1");
    const std::string& id = chain.seenID;
    // Searched from the end, because a host name may contain dashes of its own, while the counter
    // after the last dash is all digits.
    const std::size_t dash = id.rfind('-');
    ASSERT_NE(dash, std::string::npos) << id;
    const std::string head = id.substr(0, dash + 1);
    const std::string tail = id.substr(dash + 1);
    // The counter is shared by the process and other tests may have moved it, so only its form is
    // checked: digits, padded to at least six.
    EXPECT_GE(tail.size(), 6U) << id;
    EXPECT_EQ(tail.find_first_not_of("0123456789"), std::string::npos) << id;
    const std::size_t slash = head.find('/');
    ASSERT_NE(slash, std::string::npos) << id;
    // Leaves out both the slash and the final dash: for "h/ABCDEFGHIJ-", of size 13 with the slash
    // at 1, it takes 10 characters from index 2.
    const std::string random = head.substr(slash + 1, head.size() - slash - 2);
    EXPECT_EQ(random.size(), 10U) << id;
    EXPECT_EQ(random.find_first_of("+/"), std::string::npos) << id;
    if (prefix.empty()) prefix = head;
    EXPECT_EQ(head, prefix);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3U);
}

TEST(PipelineTest, RecoveryAnswers500WithEmptyBodyAndKeepsServing) {
  // Captured by reference, so clearing it later makes the same endpoint succeed in the same chain.
  bool fail = true;
  Chain chain([&fail](http::ResponseWriter& w, http::Request&) {
    // Header and body are set before the throw, so the checks below prove that recovery discards a
    // half-written answer.
    w.Header().Set("X-Partial", "1");
    w.Write("half an answer");
    if (fail) throw std::runtime_error("boom");
  });
  // The capture redirects the descriptor itself, so it also catches text sent with write instead
  // of through a C or C++ stream.
  testing::internal::CaptureStderr();
  http::ResponseWriter w = chain.Serve("/items/1");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.BodyView(), "");
  EXPECT_FALSE(w.Header().Has("X-Partial"));
  EXPECT_NE(err.find("panic: boom"), std::string::npos) << err;
  fail = false;
  EXPECT_EQ(chain.Serve("/items/1").Status(), 200);
}

TEST(ServiceCacheKeyTest, TenantAndHandleIdentity) {
  // The null handle appears as "0x0" in the key. Once the tenant is cleared, "db" takes its place
  // in front.
  domain::AuthInfo a{.AgentName = "x", .TenantID = "t1", .TenantDB = nullptr};
  EXPECT_EQ(service::tenantSvcKey(a), "t1-0x0");
  a.TenantID.clear();
  EXPECT_EQ(service::tenantSvcKey(a), "db-0x0");
}

}  // namespace
}  // namespace ovrin::handler
