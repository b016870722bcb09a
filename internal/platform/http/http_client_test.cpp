/*
 * Drives the HTTP client against a scriptable fake server and checks what each side saw. A typical
 * test scripts the next answer, sends one call through Client::Do, then compares the returned
 * status, body or error details with the requests the fake recorded. The fixture shares a single
 * fake between its tests and resets it before each one, so request counts start at zero. Other
 * tests check NewRequest and RedactURL without a server, and the TLS test starts its own fakes
 * because each needs its own certificate.
 */
#include "internal/platform/http/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/support/openai_fake.hpp"

namespace ovrin::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::OpenAIFake;

// Holds the fake for the whole suite, so the server starts once rather than per test. Tests in
// this fixture share its scripts and recorded requests and therefore must not run at the same time
// within one process.
class HTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<OpenAIFake>(); }
  static void TearDownTestSuite() { fake_.reset(); }
  // A fatal assertion here makes GoogleTest skip the test body, so no test runs against a fake
  // that failed to start. Reset comes second because it needs a live fake.
  void SetUp() override {
    ASSERT_TRUE(fake_->Running());
    fake_->Reset();
  }

  // The path is appended directly to the base URL, so it must start with a slash.
  static ClientRequest Get(const std::string& path) {
    auto req = NewRequest("GET", fake_->URL() + path);
    EXPECT_TRUE(req) << req.error().Message();
    return *req;
  }

  static std::unique_ptr<OpenAIFake> fake_;
};

std::unique_ptr<OpenAIFake> HTTPClientTest::fake_;

// Default options with one setting changed.
template <class T, class V>
ClientOptions Options(T ClientOptions::*field, V value) {
  ClientOptions o;
  // The pointer to member selects the setting and the assignment converts the value: passing 60s
  // for timeout stores 60000ms, while the body cap stays at 4 MiB and max_idle at 8.
  o.*field = value;
  return o;
}

// Runs each method through the same client, so settings left on a reused handle by one case, such
// as a POST body or an extra header, would show up in the next one.
TEST_F(HTTPClientTest, SendsMethodHeadersAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::string body;
    HeaderList headers;
  };
  const std::vector<Case> cases = {
      {"GET", "", {{"X-Trace", "abc"}}},
      {"POST", R"({"a":1})", {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}}},
      {"POST", "", {}},
      {"PUT", "payload", {{"X-Empty", ""}}},
      {"DELETE", "", {}},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // Clears the previous case's request; otherwise the size check below would see two requests in
    // the second round.
    fake_->Reset();
    fake_->Script(R"([{"status": 201, "headers": {"X-Answer": "yes"}, "body": "done"}])");
    auto req = NewRequest(c.method, fake_->URL() + "/v1/thing?q=1", c.body);
    ASSERT_TRUE(req);
    req->headers = c.headers;
    auto resp = client.Do(ctx::Context::Background(), *req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "done");
    // The fake sends X-Answer and the lookup uses x-answer, which also covers the case-insensitive
    // comparison in HeaderValue.
    EXPECT_EQ(HeaderValue(resp->headers, "x-answer"), "yes");

    const auto got = fake_->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].path, "/v1/thing?q=1");
    EXPECT_EQ(got[0].body, c.body);
    for (const auto& [name, value] : c.headers) {
      // Presence and value are checked separately because of X-Empty. libcurl treats a header line
      // with nothing after the colon as a request to remove that header, so an empty value needs
      // its own form to be sent at all.
      EXPECT_TRUE(got[0].HasHeader(name)) << name;
      EXPECT_EQ(got[0].Header(name), value) << name;
    }
    // Nothing the caller did not ask for: no form type, no 100-continue.
    if (c.headers.empty() || c.method == "PUT") {
      // Reached by the bare POST, the DELETE and the PUT with a body. libcurl labels POST data as
      // a URL-encoded form unless told otherwise, so the bare POST is the case most likely to
      // break here.
      EXPECT_FALSE(got[0].HasHeader("Content-Type"));
    }
    EXPECT_FALSE(got[0].HasHeader("Expect"));
  }
}

TEST_F(HTTPClientTest, LargeBodiesAreSentWhole) {
  Client client;
  // Larger than libcurl's default upload buffer of 64 KiB, so the body has to go out in several
  // pieces, and the comparison below catches a lost or repeated one.
  const std::string big(200'000, 'b');
  auto req = NewRequest("POST", fake_->URL() + "/big", big);
  ASSERT_TRUE(req);
  auto resp = client.Do(ctx::Context::Background(), *req);
  ASSERT_TRUE(resp) << resp.error().Message();
  const auto got = fake_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, big);
  // No 100-continue round trip, which costs a second against servers that ignore it.
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

TEST_F(HTTPClientTest, RedirectsAreReturnedNotFollowed) {
  fake_->Script(R"([{"status": 302, "headers": {"Location": "/elsewhere"}, "body": ""}])");
  Client client;
  auto resp = client.Do(ctx::Context::Background(), Get("/start"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(HeaderValue(resp->headers, "Location"), "/elsewhere");
  // The status alone would not prove that nothing else was sent; a single recorded request shows
  // that /elsewhere was never fetched.
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

// The limit is inclusive: with a cap of 1000, a body of 1000 bytes passes and one of 1001 fails.
// The 300,000-byte chunked case announces no length, so it can only be stopped by counting bytes
// as they arrive.
TEST_F(HTTPClientTest, ResponseBodiesAreCapped) {
  struct Case {
    int size;
    bool chunked;
    bool ok;
  };
  // With a length up front and without one (the limit is then enforced while reading).
  const std::vector<Case> cases = {
      {1000, false, true}, {1001, false, false}, {1000, true, true}, {300'000, true, false}};
  // One client serves all the cases, so each call after a failed one also checks that the abort
  // left no damage in the pool.
  Client client(Options(&ClientOptions::max_response_bytes, std::size_t{1000}));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    fake_->Script("[{\"status\": 200, \"body_size\": " + std::to_string(c.size) +
                  ", \"chunked\": " + (c.chunked ? "true" : "false") + "}]");
    auto resp = client.Do(ctx::Context::Background(), Get("/sized"));
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body.size(), static_cast<std::size_t>(c.size));
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              "GET " + fake_->URL() + "/sized: response body larger than 1000 bytes");
    // One error carries both details. BodyTooLargeError gives the cause, and BodyReadError says
    // the headers had already arrived, which holds even when the declared length alone was enough
    // to refuse the body.
    ASSERT_NE(resp.error().As<BodyTooLargeError>(), nullptr);
    ASSERT_NE(resp.error().As<BodyReadError>(), nullptr);
    EXPECT_EQ(resp.error().As<BodyReadError>()->status, 200);
  }
  // The client stays usable after aborting a read.
  fake_->Script(R"([{"body": "fine"}])");
  auto after = client.Do(ctx::Context::Background(), Get("/after"));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->body, "fine");
}

// The fake stalls for 20 seconds, either before answering at all or between the headers and the
// body. Both must end at the client's 300ms with the same message.
TEST_F(HTTPClientTest, TheClientTimeOutEndsSlowCalls) {
  struct Case {
    std::string answer;
    bool while_reading_body;
  };
  const std::vector<Case> cases = {
      {R"([{"delay_ms": 20000, "body": "late"}])", false},
      {R"([{"body_delay_ms": 20000, "body": "late"}])", true},
  };
  Client client(Options(&ClientOptions::timeout, 300ms));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fake_->Reset();
    fake_->Script(c.answer);
    const auto start = Clock::now();
    auto resp = client.Do(ctx::Context::Background(), Get("/slow"));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              "GET " + fake_->URL() + "/slow: client time-out of 300ms exceeded");
    ASSERT_NE(resp.error().As<TimeoutError>(), nullptr);
    EXPECT_EQ(resp.error().As<TimeoutError>()->timeout, 300ms);
    // Only the second case gets as far as a status line, so only there may the error carry
    // BodyReadError. The detail lets a caller tell a silent server from one that stopped halfway.
    EXPECT_EQ(resp.error().As<BodyReadError>() != nullptr, c.while_reading_body);
    EXPECT_GE(took, 250ms);  // libcurl measures on its own clock
    // Far below the fake's 20-second delay, so passing means the time-out ended the call and not
    // the late answer.
    EXPECT_LT(took, 3s);
  }
}

TEST_F(HTTPClientTest, ContextDeadlineEndsTheCallWithItsOwnError) {
  fake_->Script(R"([{"delay_ms": 20000, "body": "late"}])");
  // The client's limit is set far above the context's 300ms, so only the context can end this
  // call. That is why TimeoutError must be absent below.
  Client client(Options(&ClientOptions::timeout, 60s));
  auto timed = ctx::WithTimeout(ctx::Context::Background(), 300ms);
  const auto start = Clock::now();
  auto resp = client.Do(timed.context, Get("/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), ctx::ErrDeadlineExceeded)) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "GET " + fake_->URL() + "/slow: context deadline exceeded");
  EXPECT_EQ(resp.error().As<TimeoutError>(), nullptr);
  EXPECT_LT(Clock::now() - start, 3s);
}

// Cancels the context once the fake has the request, and returns how long
// Do took to return after the cancel.
Clock::duration CancelWhileWaiting(OpenAIFake& fake, const Client& client, const ClientRequest& req,
                                   errors::Result<ClientResponse>& out) {
  auto cancelable = ctx::WithCancel(ctx::Context::Background());
  Clock::time_point cancelled_at;
  // Do blocks the calling thread until the transfer ends, so the cancel has to come from a second
  // thread.
  std::thread canceller([&] {
    fake.WaitRequests(1);
    cancelled_at = Clock::now();
    cancelable.cancel();
  });
  out = client.Do(cancelable.context, req);
  // Taken before the join, so time spent waiting for the canceller thread is not counted as part
  // of the client's reaction.
  const auto returned_at = Clock::now();
  // cancelled_at is a plain variable written by the other thread. The join orders that write
  // before the read below; reading it earlier would be a data race.
  canceller.join();
  return returned_at - cancelled_at;
}

TEST_F(HTTPClientTest, CancellationEndsTheCallPromptly) {
  const std::vector<std::string> answers = {
      R"([{"delay_ms": 30000, "body": "late"}])",       // waiting for the answer
      R"([{"body_delay_ms": 30000, "body": "late"}])",  // reading the body
  };
  Client client(Options(&ClientOptions::timeout, 60s));
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    fake_->Reset();
    fake_->Script(answer);
    // A placeholder failure that Do's result replaces. If it were left in place, the ErrCanceled
    // check below would fail and print "not run".
    errors::Result<ClientResponse> resp = errors::Fail("not run");
    const auto after_cancel = CancelWhileWaiting(*fake_, client, Get("/slow"), resp);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(errors::Is(resp.error(), ctx::ErrCanceled)) << resp.error().Message();
    EXPECT_EQ(resp.error().Message(), "GET " + fake_->URL() + "/slow: context canceled");
    // Expected within a few milliseconds; the bound leaves room for a busy machine.
    const double ms = std::chrono::duration<double, std::milli>(after_cancel).count();
    RecordProperty("cancel_to_return_ms", std::to_string(ms));
    std::cout << "cancel to return: " << ms << " ms\n";
    // The fake delays 30 seconds and the client allows 60, so returning within one second can only
    // be the work of the cancel.
    EXPECT_LT(after_cancel, 1s);
  }
}

TEST_F(HTTPClientTest, CancelledContextSendsNothing) {
  Client client;
  auto cancelable = ctx::WithCancel(ctx::Context::Background());
  cancelable.cancel();
  auto resp = client.Do(cancelable.context, Get("/never"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errors::Is(resp.error(), ctx::ErrCanceled));
  // This call goes through and leaves a known trace. Had the cancelled call reached the server,
  // two requests would be recorded, with /never ahead of /marker.
  ASSERT_TRUE(client.Do(ctx::Context::Background(), Get("/marker")));
  const auto got = fake_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/marker");
}

// The fake records the port each request came from. Calls on one connection share that port, so
// equal ports mean reuse and a different port means a new connection.
TEST_F(HTTPClientTest, ConnectionsAreReusedAcrossThreadsButNotAfterAnAbortedCall) {
  Client client;
  auto call_on_thread = [&](const std::string& path) {
    std::thread t([&] { EXPECT_TRUE(client.Do(ctx::Context::Background(), Get(path))); });
    // Joining before the next call starts keeps the calls strictly one after another, so the first
    // call's handle is idle again when the second asks for one.
    t.join();
  };
  call_on_thread("/one");
  call_on_thread("/two");

  fake_->Script(R"([{"body_delay_ms": 30000, "body": "late"}])", "/aborted");
  errors::Result<ClientResponse> aborted = errors::Fail("not run");
  CancelWhileWaiting(*fake_, client, Get("/aborted"), aborted);
  ASSERT_FALSE(aborted);
  call_on_thread("/four");

  const auto got = fake_->Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].peer_port, got[0].peer_port) << "second call on a new connection";
  // The aborted call itself began on the warm connection. This makes the next check meaningful:
  // the connection that must not come back is the one the earlier calls shared.
  EXPECT_EQ(got[2].peer_port, got[0].peer_port);
  // The rest of the aborted answer could still arrive on the old connection and be taken for the
  // reply to /four, so that connection has to be dropped.
  EXPECT_NE(got[3].peer_port, got[2].peer_port) << "a half-read connection was reused";
}

TEST_F(HTTPClientTest, ConcurrentCallsGetTheirOwnAnswers) {
  // The fake's answer for an unknown path names the path, so crossed
  // answers between pooled handles would show.
  Client client(Options(&ClientOptions::max_idle, std::size_t{3}));
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads run; by
    // reference, several threads could build the same path.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kCalls; ++j) {
        const std::string path = "/t/" + std::to_string(i) + "/" + std::to_string(j);
        auto resp = client.Do(ctx::Context::Background(), Get(path));
        if (resp && resp->status == 404 &&
            resp->body.find("no such endpoint: " + path + "\"") != std::string::npos) {
          good.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with ten calls each give 80. Failures are counted through this total because a
  // worker only adds to it when its answer matches its own path.
  EXPECT_EQ(good.load(), kThreads * kCalls);
}

TEST_F(HTTPClientTest, TransportFailuresNameTheCall) {
  // A bound socket that does not listen: connecting to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one and getsockname reads it back. The
  // socket stays open until the call has finished, which keeps another process from taking the
  // port and accepting the connection.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  Client client;
  auto refused = client.Do(ctx::Context::Background(), *NewRequest("POST", url, "{}"));
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("POST " + url + ": "))
      << refused.error().Message();
  // The first letter is left out so that both "Connect" and "connect" match.
  EXPECT_NE(refused.error().Message().find("onnect"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(refused.error().As<BodyReadError>(), nullptr);

  // Other schemes parse but are never fetched.
  auto other = client.Do(ctx::Context::Background(), *NewRequest("GET", "file:///etc/passwd"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().starts_with("GET file:///etc/passwd: "))
      << other.error().Message();
}

TEST(NewRequest, ChecksMethodAndURL) {
  struct Case {
    std::string method;
    std::string url;
    std::string error;  // empty: accepted
  };
  // Accepted URLs must come back unchanged, including the double slash in the first one. The last
  // entry has both a password and an unclosed bracket, which shows that masking works even on a
  // URL that cannot be parsed.
  const std::vector<Case> cases = {
      {"POST", "http://127.0.0.1:1/v1//embeddings", ""},
      {"GET", "https://user:pw@example.test/x?y=1", ""},
      {"", "http://h/", "invalid method \"\""},
      {"GE T", "http://h/", "invalid method \"GE T\""},
      {"GET", "not a url/embeddings", "parse URL \"not a url/embeddings\": "},
      {"GET", "/relative/embeddings", "parse URL \"/relative/embeddings\": "},
      {"GET", "http://[::1/x", "parse URL \"http://[::1/x\": "},
      {"GET", "http://user:secret@[::1/x", "parse URL \"http://user:xxxxx@[::1/x\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto req = NewRequest(c.method, c.url, "b");
    if (c.error.empty()) {
      ASSERT_TRUE(req) << req.error().Message();
      EXPECT_EQ(req->url, c.url);
      EXPECT_EQ(req->body, "b");
      continue;
    }
    ASSERT_FALSE(req);
    EXPECT_TRUE(req.error().Message().starts_with(c.error)) << req.error().Message();
    // An expected text ending in a space is only a prefix, so the message must be longer, meaning
    // a reason follows. Otherwise equal length is enough: for the empty method the text has 17
    // characters and the message must exceed 16.
    EXPECT_GT(req.error().Message().size(), c.error.size() - (c.error.back() == ' ' ? 0 : 1));
  }
}

TEST(RedactURL, MasksOnlyThePassword) {
  // The first @ ends the user part. Those in the path and the query stay as they are, and so does
  // the user name.
  EXPECT_EQ(RedactURL("https://u:p@h:1/a@b?c=d@e"), "https://u:xxxxx@h:1/a@b?c=d@e");
  EXPECT_EQ(RedactURL("https://u@h/x"), "https://u@h/x");
  // Here the colon and the @ come after the slash that ends the host, so they belong to the path
  // and nothing is masked.
  EXPECT_EQ(RedactURL("http://h/x:y@z"), "http://h/x:y@z");
  EXPECT_EQ(RedactURL("no scheme"), "no scheme");
}

// A self-signed certificate for 127.0.0.1 (or only for a name that is not
// the address called), made with the openssl tool.
struct TestCertificate {
  std::filesystem::path dir;
  std::filesystem::path cert;
  std::filesystem::path key;
  bool ok = false;

  // On failure the constructor leaves ok false instead of throwing, so the test has to check ok
  // before using the paths. If the directory cannot be made, dir stays empty and the destructor
  // has nothing to remove.
  explicit TestCertificate(const std::string& subject_alt_name) {
    char tmpl[] = "/tmp/ovrin-tls-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    // Being self-signed, the certificate can also serve as the authority file that trusts it. The
    // -nodes option leaves the key without a passphrase, so the server can load it unattended.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=ovrin-test -addext subjectAltName=" +
        subject_alt_name + " -keyout " + key.string() + " -out " + cert.string() +
        " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~TestCertificate() {
    std::error_code ec;
    // The overload taking an error code is used so that a failed removal does not throw out of the
    // destructor.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  // Each object owns its directory; a copy would delete the files while the other object still
  // refers to them.
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
};

// Separates the two checks a TLS client makes: that the certificate leads to a trusted authority,
// and that it names the host being called. Each failing case breaks exactly one of them.
TEST(HTTPClientTLS, PeersAreVerifiedAgainstTheGivenAuthorities) {
  TestCertificate good("IP:127.0.0.1");
  TestCertificate wrong_name("DNS:elsewhere.test");
  ASSERT_TRUE(good.ok && wrong_name.ok) << "openssl could not make a test certificate";

  struct Case {
    const TestCertificate* served;
    std::string ca_file;  // empty: the system store
    bool ok;
  };
  const std::vector<Case> cases = {
      {&good, good.cert.string(), true},
      {&good, "", false},                              // unknown authority
      {&wrong_name, wrong_name.cert.string(), false},  // trusted, but for another name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.served->cert.string() + " trusting " + c.ca_file);
    // The certificate is fixed by the server's start arguments, so every case starts its own fake,
    // which ends with the loop round.
    OpenAIFake fake({"--tls-cert", c.served->cert.string(), "--tls-key", c.served->key.string()},
                    c.served->cert.string());
    ASSERT_TRUE(fake.Running());
    Client client(Options(&ClientOptions::ca_file, c.ca_file));
    auto req = NewRequest("POST", fake.URL() + "/v1/embeddings", R"({"input":"x"})");
    ASSERT_TRUE(req);
    auto resp = client.Do(ctx::Context::Background(), *req);
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(fake.Requests().size(), 1u);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().Message().starts_with("POST " + fake.URL() + "/v1/embeddings: "))
          << resp.error().Message();
      // (The control calls trust the served certificate for 127.0.0.1 only.)
      if (c.served == &good) {
        EXPECT_TRUE(fake.Requests().empty());
      }
    }
  }
}

}  // namespace
}  // namespace ovrin::http
