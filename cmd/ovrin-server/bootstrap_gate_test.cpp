/*
 * Exercises the start-up gate both through a real http::Server on the loopback interface and by
 * direct calls on requests built in memory. The fixture starts a fresh gate and server for each
 * listener test, and Get fetches raw responses from it. Tests move the gate on with SetError and
 * SetReady, then compare status, content type and body. The guard and JSON escaping tests need no
 * socket, so they call the gate or its answer function themselves.
 */
#include "cmd/ovrin-server/bootstrap_gate.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/middleware/host_check.hpp"
#include "internal/platform/http/server.hpp"

namespace ovrin::server {
namespace {

// A status of 0 means that no complete response head arrived.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One request over a fresh connection that the server closes after answering.
Reply Get(std::uint16_t port, const std::string& method, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connection: close is what ends the read loop below: read returns 0 only once the server closes
  // its side.
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);

  Reply reply;
  const auto head_end = raw.find("\r\n\r\n");
  // "HTTP/1.1 503" is 12 characters long: the version and a blank fill offsets 0 to 8, the status
  // digits 9 to 11.
  if (head_end == std::string::npos || raw.size() < 12) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  const std::string head = raw.substr(0, head_end);
  const auto ct = head.find("Content-Type: ");
  if (ct != std::string::npos) {
    // 14 is the length of "Content-Type: ". For the last header no line break follows within head,
    // so find gives npos; the count is then huge and substr stops at the end of head.
    reply.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

class GateOnListener : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose a free port, which Port() reports. Listen runs here, before the
  // serving thread starts, so a test asks for the port only after the listener is open.
  void SetUp() override {
    gate_ = std::make_shared<BootstrapGate>();
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(options, gate_);
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown must precede the join, because the thread stays in Serve until the server stops. The
  // wait for open requests is bounded at five seconds.
  void TearDown() override {
    (void)server_->Shutdown(ctx::WithTimeout(ctx::Context::Background(), std::chrono::seconds(5)).context);
    serving_.join();
  }
  std::uint16_t Port() const { return server_->Port(); }

  std::shared_ptr<BootstrapGate> gate_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

// A new gate is already loading, so no setter is called. The path alone picks the form, and it
// must match exactly: "/healthz/" gets the HTML page, not the JSON.
TEST_F(GateOnListener, LoadingAnswersWhateverTheMethod) {
  struct Case {
    const char* method;
    const char* path;
    const char* content_type;
    const char* body_start;
  };
  const Case cases[] = {
      {"GET", "/healthz", "application/json", R"({"status":"starting"})"},
      {"GET", "/SKILL.md", "text/markdown; charset=utf-8",
       "# nimb is starting\n\nThe service is still warming up. Refresh in a few seconds.\n"},
      {"POST", "/v1alpha2/nimbs/memories", "text/html; charset=utf-8", "<!doctype html>"},
      {"DELETE", "/healthz/", "text/html; charset=utf-8", "<!doctype html>"},
  };
  for (const auto& c : cases) {
    const Reply r = Get(Port(), c.method, c.path);
    EXPECT_EQ(r.status, 503) << c.path;
    EXPECT_EQ(r.content_type, c.content_type) << c.path;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.path << ": " << r.body;
  }
  // The prefix check above would let trailing bytes pass, so this one compares the whole body.
  EXPECT_EQ(Get(Port(), "GET", "/healthz").body, R"({"status":"starting"})") << "no line break";
  const std::string page = Get(Port(), "GET", "/").body;
  for (const char* part : {"lang=\"zh-CN\"", "content=\"3\"", "<title>pelorin-nimb is starting</title>",
                           "pelorin-nimb 正在启动", "页面会在 3 秒后自动刷新", "name=\"viewport\""}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
}

// The message holds quotes, angle brackets and an ampersand, so each form shows its own escaping:
// JSON escapes only the quotes, Markdown leaves the text as it is, and HTML turns a quote into
// &#34;.
TEST_F(GateOnListener, FailedAnswersCarryTheMessageInEachForm) {
  gate_->SetError(errors::Wrap("open database after retries",
                               errors::Error(R"(dial "db" <refused> & gone)")));
  const std::string message = R"(open database after retries: dial "db" <refused> & gone)";
  struct Case {
    const char* path;
    const char* content_type;
    std::string body;
  };
  const Case cases[] = {
      {"/healthz", "application/json",
       R"({"status":"error","error":"open database after retries: dial \"db\" <refused> & gone"})"},
      {"/SKILL.md", "text/markdown; charset=utf-8", "# nimb failed to start\n\n" + message + "\n"},
      {"/anything", "text/html; charset=utf-8",
       "<!doctype html><html lang=\"zh-CN\"><body><h1>pelorin-nimb 启动失败</h1><p>"
       "open database after retries: dial &#34;db&#34; &lt;refused&gt; &amp; gone</p></body></html>"},
  };
  for (const auto& c : cases) {
    const Reply r = Get(Port(), "GET", c.path);
    EXPECT_EQ(r.status, 503) << c.path;
    EXPECT_EQ(r.content_type, c.content_type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// An earlier failure does not hold back a later SetReady. The path is /healthz, which the gate
// would otherwise answer itself, so the reply proves that the router got the request.
TEST_F(GateOnListener, ReadyHandsEveryRequestToTheRouter) {
  gate_->SetError(errors::Error("stale"));
  bool stopped = false;
  ShutdownHooks hooks;
  hooks.stop_worker = [&stopped] { stopped = true; };
  gate_->SetReady(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
                    w.Header().Set("Content-Type", "text/plain");
                    w.Write("router saw " + r.method + " " + r.path);
                  }),
                  hooks);
  const Reply r = Get(Port(), "PUT", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "router saw PUT /healthz");
  // The hooks given to SetReady come back callable, as the shutdown needs them.
  gate_->Hooks().stop_worker();
  EXPECT_TRUE(stopped);
}

// The gate's own answers pass the guard; the router's requests pass the
// router's chain alone.
TEST(GateGuard, RefusesForeignHostsUntilTheRouterTakesOver) {
  auto policy = std::make_shared<const middleware::HostPolicy>(middleware::HostPolicy::ForListener("127.0.0.1", {}));
  BootstrapGate gate(middleware::HostCheck(policy));
  // Runs one request on the calling thread. The body is copied into a string because the writer
  // ends with the lambda.
  auto serve = [&gate](std::string_view host, std::string_view path) {
    http::Request r;
    r.method = "GET";
    r.target = r.path = std::string(path);
    r.headers.Set("Host", host);
    http::ResponseWriter w;
    gate.ServeHTTP(w, r);
    return std::pair<int, std::string>(w.Status(), std::string(w.BodyView()));
  };
  http::Request foreign;
  foreign.headers.Set("Host", "evil.example");
  EXPECT_TRUE(gate.ServesInline(foreign)) << "the refusal waits for no worker";
  for (const char* path : {"/healthz", "/SKILL.md", "/"}) {
    SCOPED_TRACE(path);
    // The guard's JSON ends in a line break, unlike the gate's own. The port in the Host header
    // does not matter to the policy: localhost:8080 passes and gets the loading 503.
    EXPECT_EQ(serve("evil.example:8080", path), std::pair(403, std::string(R"({"error":"host not allowed"})" "\n")));
    EXPECT_EQ(serve("localhost:8080", path).first, 503);
  }
  // The host name in this message serves as a marker: it must be missing from the foreign reply
  // and present in the local one.
  gate.SetError(errors::Error("open database after retries: dial db.internal:5432"));
  const auto refused = serve("evil.example:8080", "/healthz");
  EXPECT_EQ(refused.first, 403);
  EXPECT_EQ(refused.second.find("db.internal"), std::string::npos) << "the failure reached a foreign page";
  EXPECT_NE(serve("127.0.0.1:8080", "/healthz").second.find("db.internal"), std::string::npos);

  // The same foreign host that got 403 now gets the router's 204, so the guard no longer stands in
  // the way.
  gate.SetReady(http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); }), {});
  EXPECT_EQ(serve("evil.example:8080", "/healthz").first, 204) << "the router's own chain decides";
}

TEST(GateErrorJSON, StaysValidJSONForControlCharacters) {
  http::ResponseWriter w;
  http::Request r;
  r.path = "/healthz";
  serveBootstrapError(w, r, errors::Error("line1\nline2\ttab\x01 back\\slash"));
  EXPECT_EQ(w.BodyView(), R"({"status":"error","error":"line1\nline2\ttab\u0001 back\\slash"})");
}

}  // namespace
}  // namespace ovrin::server
