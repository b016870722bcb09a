#include "internal/platform/http/server.hpp"
#include "internal/platform/http/body_pipe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ovrin::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// How long a test waits for something that should happen much sooner.
constexpr auto kPatience = 5s;

struct Response {
  int status = 0;
  std::string head;
  std::string body;

  [[nodiscard]] std::string Header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return "<none>";
    const std::size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// A blocking HTTP/1.1 client over a plain socket, so that tests control
// every byte and can see exactly when the server closes.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Close(); }

  [[nodiscard]] bool Connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next response; nullopt when the connection ends first.
  std::optional<Response> Read(bool head_request = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (r.head.size() < 12) return std::nullopt;
    r.status = std::stoi(r.head.substr(9, 3));
    const std::string length = r.Header("Content-Length");
    std::size_t want = 0;
    if (!head_request && length != "<none>") want = std::stoul(length);
    while (buf_.size() < want) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, want);
    buf_.erase(0, want);
    return r;
  }

  // Whether the server closes the connection within the limit; bytes that
  // arrive meanwhile are kept in Pending().
  bool WaitClosed(Clock::duration limit = kPatience) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (!Fill(deadline - Clock::now())) return !timed_out_;
    }
    return false;
  }

  [[nodiscard]] const std::string& Pending() const { return buf_; }

  [[nodiscard]] std::uint16_t LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill(Clock::duration limit = kPatience) {
    timed_out_ = false;
    pollfd p{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1))) <= 0) {
      timed_out_ = true;
      return false;
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
  std::string buf_;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// The head of a POST to /p with these extra fields; the body follows.
std::string Post(std::string_view fields, std::string_view path = "/p") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
}

// A handler made of two functions, so that each test says only what it needs.
class TestHandler final : public Handler {
 public:
  using Serve = std::function<void(ResponseWriter&, Request&)>;
  using Inline = std::function<bool(const Request&)>;
  explicit TestHandler(Serve serve, Inline serves_inline = nullptr)
      : serve_(std::move(serve)), inline_(std::move(serves_inline)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { serve_(w, r); }
  [[nodiscard]] bool ServesInline(const Request& r) const override {
    return inline_ ? inline_(r) : false;
  }

 private:
  Serve serve_;
  Inline inline_;
};

std::shared_ptr<Handler> EchoPath() {
  return std::make_shared<TestHandler>([](ResponseWriter& w, Request& r) { w.Write(r.path); });
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<Handler> handler, ServerOptions opt = {},
             std::string address = "127.0.0.1:0") {
    opt.address = std::move(address);
    server_ = std::make_unique<Server>(opt, std::move(handler));
    auto listening = server_->Listen();
    ASSERT_TRUE(listening) << listening.error().Message();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  errors::Status Stop(const ctx::Context& ctx = ctx::Context::Background()) {
    auto st = server_->Shutdown(ctx);
    EXPECT_TRUE(serve_.get()) << "Serve must end with success after a shutdown";
    stopped_ = true;
    return st;
  }

  void TearDown() override {
    if (server_ && !stopped_) {
      auto cc = ctx::WithTimeout(ctx::Context::Background(), 2s);
      Stop(cc.context);
    }
  }

  [[nodiscard]] std::uint16_t Port() const { return server_->Port(); }

  std::unique_ptr<Server> server_;
  std::future<errors::Status> serve_;
  bool stopped_ = false;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start(EchoPath());
  Client c(Port());
  ASSERT_TRUE(c.Connected());
  for (const char* path : {"/first", "/second"}) {
    c.Send(Get(path));
    auto r = c.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_THAT(r->head, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(r->body, path);
    EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_THAT(r->Header("Date"), HasSubstr(" GMT"));
    EXPECT_EQ(r->Header("Connection"), "<none>");
  }
}

TEST_F(ServerTest, SingleRequestsAndTheirConnectionFate) {
  ServerOptions opt;
  opt.max_header_bytes = 1024;
  opt.max_body_bytes = 16;
  Start(EchoPath(), opt);

  struct Case {
    std::string name;
    std::string request;
    bool head;
    int status;
    std::string body;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.0 closes", "GET /ten HTTP/1.0\r\n\r\n", false, 200, "/ten", true},
      {"HTTP/1.0 keep-alive stays", "GET /ten HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       200, "/ten", false},
      {"close is honoured", Get("/c", "Connection: close\r\n"), false, 200, "/c", true},
      {"HEAD has no body", "HEAD /head HTTP/1.1\r\nHost: t\r\n\r\n", true, 200, "", false},
      {"body within the limit", Post("Content-Length: 16\r\n") + "0123456789abcdef", false, 200,
       "/p", false},
      {"chunked body", Post("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n", false,
       200, "/p", false},
      {"header too large", Get("/big", "X-Fill: " + std::string(2000, 'x') + "\r\n"), false, 431,
       "431 Request Header Fields Too Large", true},
      {"declared body too large", Post("Content-Length: 17\r\n"), false, 413,
       "413 Request Entity Too Large", true},
      {"chunked body too large",
       Post("Transfer-Encoding: chunked\r\n") + "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n",
       false, 413, "413 Request Entity Too Large", true},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", false, 400, "400 Bad Request", true},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", false, 400, "400 Bad Request", true},
      // Framing that two readers could take apart differently: what follows
      // must never be read as a next request.
      {"coding other than chunked", Post("Transfer-Encoding: gzip\r\n") + Get("/smuggled"), false,
       400, "400 Bad Request", true},
      {"chunked not the last coding",
       Post("Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n" + Get("/smuggled"), false, 400,
       "400 Bad Request", true},
      {"chunked twice", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), false,
       400, "400 Bad Request", true},
      {"coding before chunked", Post("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", false,
       501, "501 Not Implemented", true},
      {"transfer coding in HTTP/1.0",
       "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + Get("/smuggled"),
       false, 400, "400 Bad Request", true},
      {"chunked with a length", Post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + "abc",
       false, 400, "400 Bad Request", true},
      {"length with chunked", Post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "abc",
       false, 400, "400 Bad Request", true},
      {"other coding with a length",
       Post("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n") + "abc" + Get("/smuggled"), false,
       400, "400 Bad Request", true},
      {"conflicting lengths", Post("Content-Length: 1\r\nContent-Length: 2\r\n"), false, 400,
       "400 Bad Request", true},
      {"two equal lengths", Post("Content-Length: 3\r\nContent-Length: 3\r\n") + "abc", false, 400,
       "400 Bad Request", true},
      {"a list of lengths", Post("Content-Length: 3, 3\r\n") + "abc", false, 400,
       "400 Bad Request", true},
      {"no Host in HTTP/1.1", "GET /h HTTP/1.1\r\n\r\n", false, 400, "400 Bad Request", true},
      {"two Hosts", Get("/h", "Host: other\r\n"), false, 400, "400 Bad Request", true},
      {"chunk size not hex", Post("Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n0\r\n\r\n",
       false, 400, "400 Bad Request", true},
      {"negative chunk size", Post("Transfer-Encoding: chunked\r\n") + "-1\r\nabc\r\n0\r\n\r\n",
       false, 400, "400 Bad Request", true},
      {"chunk size with 0x", Post("Transfer-Encoding: chunked\r\n") + "0x3\r\nabc\r\n0\r\n\r\n",
       false, 400, "400 Bad Request", true},
      {"chunk size past 64 bits",
       Post("Transfer-Encoding: chunked\r\n") + "10000000000000003\r\nabc\r\n0\r\n\r\n", false,
       400, "400 Bad Request", true},
      {"chunk longer than its size",
       Post("Transfer-Encoding: chunked\r\n") + "3\r\nabcd\r\n0\r\n\r\n", false, 400,
       "400 Bad Request", true},
  };
  for (const auto& c : cases) {
    Client client(Port());
    client.Send(c.request);
    auto r = client.Read(c.head);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.head) {
      EXPECT_EQ(r->Header("Content-Length"), "5") << c.name;
    }
    if (c.status >= 400) {
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    if (c.closes) {
      EXPECT_EQ(r->Header("Connection"), "close") << c.name;
      EXPECT_TRUE(client.WaitClosed()) << c.name;
      EXPECT_EQ(client.Pending(), "") << c.name;
    } else {
      client.Send(Get("/again"));
      auto again = client.Read();
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->body, "/again") << c.name;
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  // Worker-served and inline requests interleave: an inline answer must not
  // overtake a slower worker answer queued before it.
  Start(std::make_shared<TestHandler>([](ResponseWriter& w, Request& r) { w.Write(r.path); },
                                      [](const Request& r) { return r.path.starts_with("/i"); }));
  Client c(Port());
  c.Send(Get("/w1") + Get("/i2") + Get("/w3") + Get("/i4"));
  for (const char* want : {"/w1", "/i2", "/w3", "/i4"}) {
    auto r = c.Read();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->body, want);
  }
  // The read that watched for the client leaving while /w1 ran is still
  // out; what it brings lands behind the requests parsed meanwhile.
  c.Send(Get("/w5"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/w5");
}

TEST_F(ServerTest, RequestCarriesWhatTheClientSent) {
  std::mutex mu;
  std::vector<Request> seen;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    w.Write(r.body);
  }));
  Client c(Port());
  c.Send(
      "POST /a%20b/c?x=1&y=%20 HTTP/1.1\r\nHost: t\r\nX-Tag: one\r\nx-tag: two\r\n"
      "Content-Length: 5\r\n\r\nhello");
  auto r1 = c.Read();
  c.Send(
      "PUT /chunked HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: late\r\n\r\n");
  auto r2 = c.Read();
  c.Send("PURGE /custom HTTP/1.0\r\n\r\n");
  auto r3 = c.Read();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->body, "hello");
  EXPECT_EQ(r2->body, "abcde");

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/a%20b/c?x=1&y=%20");
  EXPECT_EQ(seen[0].path, "/a b/c");
  EXPECT_EQ(seen[0].raw_query, "x=1&y=%20");
  EXPECT_EQ(seen[0].version, 11U);
  EXPECT_THAT(seen[0].headers.Values("X-TAG"), ::testing::ElementsAre("one", "two"));
  EXPECT_EQ(seen[0].remote_addr, "127.0.0.1:" + std::to_string(c.LocalPort()));
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_FALSE(seen[1].headers.Has("X-Trailer")) << "a trailer is not part of the head";
  EXPECT_EQ(seen[2].method, "PURGE");
  EXPECT_EQ(seen[2].version, 10U);
  EXPECT_EQ(seen[2].body, "");
}

TEST_F(ServerTest, EveryInterfaceServesIPv4ClientsUnderTheirOwnAddress) {
  Start(
      std::make_shared<TestHandler>([](ResponseWriter& w, Request& r) { w.Write(r.remote_addr); }),
      {}, ":0");
  Client c(Port());
  c.Send(Get("/who"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  // A dual-stack socket sees ::ffff:127.0.0.1; handlers see the IPv4 form.
  EXPECT_EQ(r->body, "127.0.0.1:" + std::to_string(c.LocalPort()));
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  Start(std::make_shared<TestHandler>([](ResponseWriter& w, Request& r) { w.Write(r.body); }));
  Client c(Port());
  c.Send("POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.Send("hello");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, TimeOutsCloseTheConnection) {
  ServerOptions opt;
  opt.read_timeout = 200ms;
  opt.write_timeout = 200ms;
  opt.idle_timeout = 600ms;
  std::atomic<int> served{0};
  std::promise<void> stuck_release;
  auto stuck_gate = stuck_release.get_future().share();
  std::promise<bool> stuck_cancelled;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
          ++served;
          if (r.path == "/stuck") {
            // Runs past the write deadline: its connection goes, its work
            // (say, a database write) is let finish.
            stuck_gate.wait();
            stuck_cancelled.set_value(r.context.Done());
          }
          w.Write("ok");
        }),
        opt);

  struct Case {
    std::string name;
    std::string first;   // answered normally; empty for none
    std::string second;  // sent right after
    Clock::duration at_least;
    Clock::duration below;
  };
  const std::vector<Case> cases = {
      {"body never finishes", "", Post("Content-Length: 10\r\n") + "abc", 180ms, 590ms},
      {"header never finishes", "", "GET /p HTTP/1.1\r\nHost:", 180ms, 590ms},
      {"silent new connection", "", "", 180ms, 590ms},
      {"idle keep-alive outlives the read time-out", Get("/ok"), "", 500ms, 3s},
      {"a request started after idling gets the read time-out", Get("/ok"), "GET /p HTTP/1.1\r\n",
       180ms, 590ms},
      {"handler past the write deadline gets no answer", "", Get("/stuck"), 180ms, 590ms},
  };
  for (const auto& c : cases) {
    const int served_before = served.load();
    Client client(Port());
    if (!c.first.empty()) {
      client.Send(c.first);
      ASSERT_TRUE(client.Read()) << c.name;
    }
    const auto start = Clock::now();
    client.Send(c.second);
    ASSERT_TRUE(client.WaitClosed()) << c.name;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    EXPECT_EQ(client.Pending(), "") << c.name;
    const bool stuck = c.second.find("/stuck") != std::string::npos;
    EXPECT_EQ(served.load() - served_before, (c.first.empty() ? 0 : 1) + (stuck ? 1 : 0)) << c.name;
  }
  stuck_release.set_value();
  auto cancelled = stuck_cancelled.get_future();
  ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(cancelled.get()) << "the write time-out must not cancel the handler's work";
}

TEST_F(ServerTest, ClientLeavingCancelsTheRequestContext) {
  std::promise<void> entered;
  std::promise<bool> cancelled;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
    entered.set_value();
    cancelled.set_value(!r.context.SleepFor(kPatience));
    w.Write("late");
  }));
  Client c(Port());
  c.Send(Get("/wait"));
  entered.get_future().wait();
  const auto start = Clock::now();
  c.Close();
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ServerTest, GracefulShutdownFinishesRequestsInFlight) {
  std::promise<void> entered;
  std::promise<void> release;
  auto gate = release.get_future().share();
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.set_value();
      gate.wait();
    }
    w.Write("done");
  }));
  Client idle(Port());
  idle.Send(Get("/quick"));
  ASSERT_TRUE(idle.Read());
  Client busy(Port());
  busy.Send(Get("/slow"));
  entered.get_future().wait();

  auto shutdown = std::async(std::launch::async, [this] { return Stop(); });
  // The idle connection goes at once, while the slow request still runs.
  EXPECT_TRUE(idle.WaitClosed());
  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(shutdown.get());
  EXPECT_FALSE(Client(Port()).Connected());
}

TEST_F(ServerTest, ShutdownPastItsDeadlineCancelsHandlers) {
  std::promise<void> entered;
  std::atomic<bool> cancelled{false};
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
    entered.set_value();
    cancelled = !r.context.SleepFor(kPatience * 2);
    w.Write("never sent");
  }));
  Client c(Port());
  c.Send(Get("/wait"));
  entered.get_future().wait();

  const auto start = Clock::now();
  auto deadline = ctx::WithTimeout(ctx::Context::Background(), 100ms);
  auto st = Stop(deadline.context);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(cancelled.load());
  EXPECT_LT(Clock::now() - start, kPatience);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.Pending(), "");
}

TEST(ServerLifecycleTest, ShutdownBeforeServeAndTwiceIsHarmless) {
  Server never_listened(ServerOptions{.address = "127.0.0.1:0"}, EchoPath());
  EXPECT_TRUE(never_listened.Shutdown(ctx::Context::Background()));

  Server s(ServerOptions{.address = "127.0.0.1:0"}, EchoPath());
  ASSERT_TRUE(s.Listen());
  EXPECT_NE(s.Port(), 0);
  EXPECT_TRUE(s.Shutdown(ctx::Context::Background()));
  EXPECT_TRUE(s.Serve());  // returns at once
  EXPECT_TRUE(s.Shutdown(ctx::Context::Background()));
  EXPECT_FALSE(s.Listen());
}

TEST(ServerListenTest, FailuresNameTheAddressAndTheCause) {
  Server holder(ServerOptions{.address = ":0"}, EchoPath());
  ASSERT_TRUE(holder.Listen());
  const std::string taken = ":" + std::to_string(holder.Port());

  struct Case {
    std::string address;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {taken, "listen tcp " + taken + ": bind: Address already in use"},
      {"127.0.0.1" + taken, "listen tcp 127.0.0.1" + taken + ": bind: Address already in use"},
      {":notaport", "listen tcp :notaport: lookup tcp/notaport: "},
      {"8080", "listen tcp 8080: address 8080: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"1:2:3", "listen tcp 1:2:3: address 1:2:3: too many colons in address"},
      // The system's lookup reads past a blank or a sign; the port text
      // must mean exactly what it says.
      {"127.0.0.1: 0", "listen tcp 127.0.0.1: 0: lookup tcp/ 0: unknown port"},
      {":\t0", "listen tcp :\t0: lookup tcp/\t0: unknown port"},
      {":0 ", "listen tcp :0 : lookup tcp/0 : unknown port"},
      {":+0", "listen tcp :+0: lookup tcp/+0: unknown port"},
  };
  for (const auto& c : cases) {
    Server s(ServerOptions{.address = c.address}, EchoPath());
    auto st = s.Listen();
    ASSERT_FALSE(st) << c.address;
    EXPECT_THAT(st.error().Message(), StartsWith(c.message_start)) << c.address;
    EXPECT_EQ(s.Port(), 0) << c.address;
  }
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndServingGoesOn) {
  Start(std::make_shared<TestHandler>(
      [](ResponseWriter& w, Request& r) {
        if (r.path.ends_with("/boom")) {
          w.Header().Set("X-Half", "written");
          w.Write("partial");
          throw std::runtime_error("handler failed");
        }
        w.Write("fine");
      },
      [](const Request& r) { return r.path.starts_with("/inline"); }));
  for (const std::string prefix : {"/inline", "/worker"}) {
    Client c(Port());
    c.Send(Get(prefix + "/boom"));
    auto r = c.Read();
    ASSERT_TRUE(r) << prefix;
    EXPECT_EQ(r->status, 500) << prefix;
    EXPECT_EQ(r->body, "") << prefix;
    EXPECT_EQ(r->Header("Content-Length"), "0") << prefix;
    EXPECT_EQ(r->Header("X-Half"), "<none>") << prefix;
    c.Send(Get(prefix + "/ok"));
    auto next = c.Read();
    ASSERT_TRUE(next) << prefix;
    EXPECT_EQ(next->body, "fine") << prefix;
  }
}

TEST_F(ServerTest, InlineRequestsDoNotNeedAWorker) {
  std::promise<void> entered;
  std::promise<void> release;
  auto gate = release.get_future().share();
  ServerOptions opt;
  opt.max_workers = 1;
  Start(std::make_shared<TestHandler>(
            [&](ResponseWriter& w, Request& r) {
              if (r.path == "/block") {
                entered.set_value();
                gate.wait();
              }
              w.Write(r.path);
            },
            [](const Request& r) { return r.path == "/healthz"; }),
        opt);
  Client blocker(Port());
  blocker.Send(Get("/block"));
  entered.get_future().wait();

  // The only worker is held: a worker request waits for it, an inline one
  // is answered at once on the I/O thread.
  Client queued(Port());
  queued.Send(Get("/queued"));
  Client health(Port());
  health.Send(Get("/healthz"));
  auto r = health.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/healthz");

  release.set_value();
  auto q = queued.Read();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "/queued");
  ASSERT_TRUE(blocker.Read());
}

// A handler that words the server's refusals as JSON on "/api" paths, the
// way a router gives API routes JSON error bodies.
class RefusingHandler final : public Handler {
 public:
  explicit RefusingHandler(std::function<void(ResponseWriter&, Request&)> serve)
      : serve_(std::move(serve)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { serve_(w, r); }
  void ServeRefusal(ResponseWriter& w, const Request& r) const override {
    if (!r.path.starts_with("/api")) return Handler::ServeRefusal(w, r);
    w.Header().Set("Content-Type", "application/json");
    w.Write(R"({"error":")" + std::to_string(w.Status()) + "\"}");
  }

 private:
  std::function<void(ResponseWriter&, Request&)> serve_;
};

TEST_F(ServerTest, BufferedBodiesShareOneBudget) {
  ServerOptions opt;
  opt.max_body_bytes = 1000;
  opt.body_budget_bytes = 100;  // below the per-request limit: it bounds that too
  std::promise<void> entered;
  std::promise<void> release;
  auto gate = release.get_future().share();
  Start(std::make_shared<RefusingHandler>([&](ResponseWriter& w, Request& r) {
          if (r.path == "/hold") {
            entered.set_value();
            gate.wait();
          }
          w.Write(std::to_string(r.body.size()));
        }),
        opt);

  // 60 of the 100 bytes stay taken while this handler runs.
  Client holder(Port());
  holder.Send(Post("Content-Length: 60\r\n", "/hold") + std::string(60, 'h'));
  entered.get_future().wait();

  struct Case {
    std::string name;
    std::string request;  // sent whole; bodies the server must not wait for are left out
    int status;
    std::string content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"declared body that does not fit now", Post("Content-Length: 60\r\n", "/api/m"), 503,
       "application/json", R"({"error":"503"})"},
      {"chunked body that outgrows what is left",
       Post("Transfer-Encoding: chunked\r\n") + "1e\r\n" + std::string(30, 'c') + "\r\n14\r\n" +
           std::string(20, 'c') + "\r\n0\r\n\r\n",
       503, "text/plain; charset=utf-8", "503 Service Unavailable"},
      {"declared body larger than the whole budget", Post("Content-Length: 101\r\n", "/api/m"), 413,
       "application/json", R"({"error":"413"})"},
      {"chunked body larger than the whole budget",
       Post("Transfer-Encoding: chunked\r\n", "/api/m") + "65\r\n" + std::string(101, 'c'), 413,
       "application/json", R"({"error":"413"})"},
      {"body that fits what is left", Post("Content-Length: 40\r\n") + std::string(40, 'f'), 200,
       "<none>", "40"},
      {"a framing error is no refusal", Post("Transfer-Encoding: gzip\r\n", "/api/m"), 400,
       "text/plain; charset=utf-8", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    Client client(Port());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->Header("Content-Type"), c.content_type) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->Header("Retry-After"), c.status == 503 ? "1" : "<none>") << c.name;
    if (c.status != 200) {
      EXPECT_EQ(r->Header("Connection"), "close") << c.name;
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
  }

  // The held share comes back with its request.
  release.set_value();
  auto held = holder.Read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "60");
  for (int i = 0; i < 2; ++i) {  // twice: the second finds the first one's share returned too
    Client again(Port());
    again.Send(Post("Content-Length: 100\r\n") + std::string(100, 'a'));
    auto r = again.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "100");
  }
}

TEST_F(ServerTest, DefaultsRefuseABodyOver16MiBBeforeReadingIt) {
  Start(std::make_shared<TestHandler>(
      [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); }));
  const std::size_t limit = std::size_t{16} << 20;
  Client over(Port());
  over.Send(Post("Content-Length: " + std::to_string(limit + 1) + "\r\n"));
  auto refused = over.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);

  Client at(Port());
  at.Send(Post("Content-Length: " + std::to_string(limit) + "\r\n") + std::string(limit, 'b'));
  auto r = at.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(limit));
}

// Reads a streamed body through, the way an upload handler would.
struct StreamOutcome {
  std::size_t bytes = 0;
  std::uint32_t sum = 0;
  std::string err;
};

StreamOutcome Drain(Request& r, std::size_t stop_after = SIZE_MAX) {
  StreamOutcome out;
  std::vector<char> buf(1000);
  while (out.bytes < stop_after) {
    auto n = r.body_stream->Read(r.context, buf);
    if (!n) {
      out.err = n.error().Message();
      break;
    }
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) out.sum = out.sum * 31 + static_cast<unsigned char>(buf[i]);
    out.bytes += *n;
  }
  return out;
}

std::uint32_t Sum(std::string_view s) {
  std::uint32_t sum = 0;
  for (const char c : s) sum = sum * 31 + static_cast<unsigned char>(c);
  return sum;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class StreamingHandler final : public Handler {
 public:
  std::promise<std::string> gone_error;

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (!r.path.starts_with("/stream")) return w.Write(r.path);
    if (!r.body.empty()) return w.Write("body was buffered");
    if (r.path == "/stream/early") {
      Drain(r, 10);
      return w.Write("early");
    }
    const StreamOutcome got = Drain(r);
    if (r.path == "/stream/gone") gone_error.set_value(got.err);
    if (!got.err.empty()) {
      w.WriteHeader(400);
      return w.Write(got.err);
    }
    w.Write(std::to_string(got.bytes) + " " + std::to_string(got.sum));
  }
  [[nodiscard]] bool StreamsBody(const Request& r) const override {
    return r.path.starts_with("/stream");
  }
};

TEST_F(ServerTest, StreamedBodiesPassTheBufferLimitsPiecewise) {
  ServerOptions opt;
  opt.max_body_bytes = 1024;
  opt.body_budget_bytes = 1024;
  auto handler = std::make_shared<StreamingHandler>();
  Start(handler, opt);

  // Four windows' worth, so that the handler's reading paces the socket.
  const std::string big = Pattern(1 << 20);
  {
    Client c(Port());
    c.Send(Post("Content-Length: " + std::to_string(big.size()) + "\r\n", "/stream") + big);
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(big.size()) + " " + std::to_string(Sum(big)));
    c.Send(Get("/after"));  // the connection carries on behind the body
    auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "/after");
  }
  {
    Client c(Port());
    std::string chunked = Post("Transfer-Encoding: chunked\r\n", "/stream");
    for (std::size_t at = 0; at < big.size(); at += 100000) {
      const std::string piece = big.substr(at, 100000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      chunked += size + piece + "\r\n";
    }
    c.Send(chunked + "0\r\n\r\n" + Get("/pipelined"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(big.size()) + " " + std::to_string(Sum(big)));
    auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "/pipelined");
  }
  {
    // The handler answers before the body's end: the rest is not read, so
    // the connection closes after the answer.
    Client c(Port());
    c.Send(Post("Content-Length: 1000000\r\n", "/stream/early") + big.substr(0, 100));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "early");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c(Port());
    // Refused by the server or by the handler that read it ("read body:
    // bad chunk"), depending on whether it came with the head.
    c.Send(Post("Transfer-Encoding: chunked\r\n", "/stream/bad") + "3\r\nabc\r\nzz\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c(Port());
    c.Send(Post("Content-Length: 1000\r\n", "/stream/gone") + big.substr(0, 10));
    c.Close();
    auto err = handler->gone_error.get_future();
    ASSERT_EQ(err.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(err.get(), "read body: unexpected EOF");
  }
}

TEST_F(ServerTest, ShutdownPastItsDeadlineLeavesAHandlerDeafToItsContext) {
  std::promise<void> entered;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> returned{false};
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request&) {
    entered.set_value();
    gate.wait();  // ignores its context, like a call that cannot be interrupted
    returned = true;
    w.Write("late");
  }));
  // Whatever fails below, the handler is let go before the server goes.
  bool released = false;
  auto let_go = [&] {
    if (!released) release.set_value();
    released = true;
  };
  struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } at_end{let_go};
  Client c(Port());
  c.Send(Get("/deaf"));
  entered.get_future().wait();

  auto stopping = std::async(std::launch::async, [this] {
    auto deadline = ctx::WithTimeout(ctx::Context::Background(), 100ms);
    return server_->Shutdown(deadline.context);
  });
  ASSERT_EQ(stopping.wait_for(kPatience), std::future_status::ready)
      << "shutdown waits for a handler that ignores its context";
  auto st = stopping.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  ASSERT_EQ(serve_.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(serve_.get());
  stopped_ = true;
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.Pending(), "");

  auto briefly = ctx::WithTimeout(ctx::Context::Background(), 50ms);
  auto waited = server_->WaitHandlers(briefly.context);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(returned.load());

  let_go();
  EXPECT_TRUE(server_->WaitHandlers(ctx::Context::Background()));
  EXPECT_TRUE(returned.load());
}

TEST(BodyPipeTest, AFullWindowWaitsForTheReaderToMakeRoom) {
  const auto bg = ctx::Context::Background();
  char buf[3];
  auto read = [&](detail::BodyPipe& pipe) -> std::string {
    auto n = pipe.Read(bg, buf);
    return n ? std::string(buf, *n) : "error: " + n.error().Message();
  };

  detail::BodyPipe pipe(8);
  pipe.Push("12345678");
  EXPECT_FALSE(pipe.HasRoom());
  int resumed = 0;
  ASSERT_TRUE(pipe.WaitForRoom([&] { ++resumed; }));
  EXPECT_EQ(read(pipe), "123");
  EXPECT_EQ(resumed, 0) << "more than half the window still waits";
  EXPECT_EQ(read(pipe), "456");
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(pipe.HasRoom());
  EXPECT_FALSE(pipe.WaitForRoom([&] { ++resumed; })) << "room already";
  // Bytes that came before a failure are read before it.
  pipe.Push("9");
  pipe.Fail(errors::Error("read body: unexpected EOF"));
  pipe.Push("lost");
  EXPECT_EQ(read(pipe), "789");
  EXPECT_EQ(read(pipe), "error: read body: unexpected EOF");
  EXPECT_EQ(resumed, 1);

  detail::BodyPipe whole(8);
  whole.Push("ab");
  whole.Finish();
  whole.Fail(errors::Error("too late"));
  EXPECT_EQ(read(whole), "ab");
  EXPECT_EQ(read(whole), "");
  EXPECT_EQ(read(whole), "");

  // A reader waiting for bytes that never come is let go by its context.
  detail::BodyPipe idle(8);
  auto cc = ctx::WithTimeout(bg, 20ms);
  auto n = idle.Read(cc.context, buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace ovrin::http
