// Bodies spooled to disk by the connection and handed to the handler once
// whole: no worker held while they arrive, the size cap, the budget of all
// spools, the pace, and no file left behind whichever way a request ends.

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/server.hpp"
#include "internal/platform/http/server_test_support.hpp"

namespace ovrin::http {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;  // NOLINT(google-build-using-namespace): the tests' own helpers

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string Chunked(std::string_view body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// "/up..." spools its body; the handler reads it through and answers with
// what it read (or the error it met), "<n bytes> <same as sent?>".
class SpoolingHandler final : public Handler {
 public:
  std::string expected;  // what "/up" bodies should hold, as far as they go
  std::atomic<int> calls{0};

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (!r.path.starts_with("/up")) return w.Write("plain " + r.path);
    ++calls;
    if (r.body_stream == nullptr || !r.body.empty()) return w.Write("not spooled");
    std::string got;
    std::vector<char> buf(7000);
    while (true) {
      auto n = r.body_stream->Read(r.context, buf);
      if (!n) {
        w.WriteHeader(400);
        return w.Write(std::to_string(got.size()) + " " + n.error().Message());
      }
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    w.Write(std::to_string(got.size()) + (expected.starts_with(got) ? " same" : " differs"));
  }
  [[nodiscard]] bool SpoolsBody(const Request& r) const override { return r.path.starts_with("/up"); }
  void ServeRefusal(ResponseWriter& w, const Request& /*r*/) const override {
    w.Write("refused " + std::to_string(w.Status()));
  }
};

class SpoolTest : public ServerTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spool-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/a/spool";  // made by the server when it first needs it
  }
  void TearDown() override {
    ServerTest::TearDown();
    std::filesystem::remove_all(root_);
  }

  ServerOptions Options() const {
    ServerOptions opt;
    opt.spool_dir = dir_;
    return opt;
  }

  // Bytes written to each file of the spool directory this process holds open.
  [[nodiscard]] std::vector<std::uint64_t> Spooled() const {
    std::vector<std::uint64_t> written;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (ec || !target.starts_with(dir_ + "/")) continue;
      std::FILE* info = std::fopen(("/proc/self/fdinfo/" + fd.path().filename().string()).c_str(), "r");
      if (info == nullptr) continue;  // closed meanwhile
      unsigned long long pos = 0;
      if (std::fscanf(info, "pos: %llu", &pos) == 1) written.push_back(pos);
      std::fclose(info);
    }
    return written;
  }
  [[nodiscard]] int OpenSpools() const { return static_cast<int>(Spooled().size()); }
  // Polls what the server's I/O threads do out of the test's sight.
  template <class Pred>
  [[nodiscard]] static bool WaitFor(Pred done) {
    const auto deadline = Clock::now() + kPatience;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  [[nodiscard]] bool WaitNoOpenSpools() const {
    return WaitFor([this] { return OpenSpools() == 0; });
  }
  [[nodiscard]] bool WaitSpooled(std::uint64_t bytes) const {
    return WaitFor([&] {
      const auto written = Spooled();
      return written.size() == 1 && written[0] >= bytes;
    });
  }
  // Names in the spool directory: there should never be any.
  [[nodiscard]] std::vector<std::string> Names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) names.push_back(e.path().filename());
    return names;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(SpoolTest, BodiesReachTheHandlerWholeAndHoldNoWorkerWhileTheyArrive) {
  ServerOptions opt = Options();
  opt.max_workers = 1;
  opt.max_body_bytes = 1024;  // spooled bodies are bound by the spool's own limits
  auto handler = std::make_shared<SpoolingHandler>();
  const std::string body = Pattern(300000);
  handler->expected = body;
  Start(handler, opt);

  const std::vector<std::pair<std::string, std::string>> framings = {
      {"length-framed", Post("Content-Length: " + std::to_string(body.size()) + "\r\n", "/up") + body},
      {"chunked", Post("Transfer-Encoding: chunked\r\n", "/up") + Chunked(body, 10000)},
  };
  for (const auto& [name, request] : framings) {
    const int before = handler->calls.load();
    Client up(Port());
    const std::size_t half = request.size() / 2;
    up.Send(std::string_view(request).substr(0, half));
    ASSERT_TRUE(WaitSpooled(half / 2)) << name;
    // Half a body in: no handler runs, so the only worker serves others.
    Client other(Port());
    other.Send(Get("/list"));
    auto listed = other.Read();
    ASSERT_TRUE(listed) << name;
    EXPECT_EQ(listed->body, "plain /list") << name;
    EXPECT_EQ(handler->calls.load(), before) << name;
    EXPECT_THAT(Names(), testing::IsEmpty()) << name << ": a spool file has no name";

    up.Send(std::string_view(request).substr(half));
    up.Send(Get("/next"));  // the connection carries on behind the body
    auto r = up.Read();
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 200) << name;
    EXPECT_EQ(r->body, std::to_string(body.size()) + " same") << name;
    auto next = up.Read();
    ASSERT_TRUE(next) << name;
    EXPECT_EQ(next->body, "plain /next") << name;
    EXPECT_EQ(OpenSpools(), 0) << name << ": the file goes with its request";
  }
  EXPECT_EQ(handler->calls.load(), 2);

  // A spooling route without a body gets none to read, and no file.
  Client empty(Port());
  empty.Send(Post("Content-Length: 0\r\n", "/up"));
  auto r = empty.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "not spooled");
}

TEST_F(SpoolTest, ABodyPastTheCapIsCutThereAndTheHandlerAnswers) {
  ServerOptions opt = Options();
  opt.spool_max_body_bytes = 50000;
  auto handler = std::make_shared<SpoolingHandler>();
  const std::string body = Pattern(80000);
  handler->expected = body;
  Start(handler, opt);

  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"at the cap", Post("Content-Length: 50000\r\n", "/up") + body.substr(0, 50000), "50000 same"},
      {"declared past it", Post("Content-Length: 80000\r\n", "/up") + body,
       "50000 read body: request body larger than 50000 bytes"},
      {"chunked past it", Post("Transfer-Encoding: chunked\r\n", "/up") + Chunked(body, 30000),
       "50000 read body: request body larger than 50000 bytes"},
  };
  for (const auto& c : cases) {
    Client client(Port());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->body, c.answer) << c.name;
    if (c.answer.ends_with("same")) continue;
    EXPECT_EQ(r->Header("Connection"), "close") << c.name << ": the rest of the body is not read";
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
  EXPECT_TRUE(WaitNoOpenSpools());
}

TEST_F(SpoolTest, SpoolsShareOneBudgetGivenBackWhenAClientGoes) {
  ServerOptions opt = Options();
  opt.spool_budget_bytes = 128 << 10;
  auto handler = std::make_shared<SpoolingHandler>();
  const std::string body = Pattern(200000);
  handler->expected = body;
  Start(handler, opt);

  // 100 KB on disk, with more announced; the client then stays silent.
  Client holder(Port());
  holder.Send(Post("Content-Length: 120000\r\n", "/up") + body.substr(0, 100000));
  ASSERT_TRUE(WaitSpooled(100000));

  for (const std::string head : {"Content-Length: 40000\r\n", "Transfer-Encoding: chunked\r\n"}) {
    Client over(Port());
    const std::string part = body.substr(0, 40000);
    over.Send(Post(head, "/up") + (head.starts_with("Content") ? part : Chunked(part, 40000)));
    auto r = over.Read();
    ASSERT_TRUE(r) << head;
    EXPECT_EQ(r->status, 503) << head;
    EXPECT_EQ(r->body, "refused 503") << head;
    EXPECT_EQ(r->Header("Retry-After"), "1") << head;
    EXPECT_TRUE(over.WaitClosed()) << head;
  }

  // The client gone, its file and its share of the budget go.
  holder.Close();
  ASSERT_TRUE(WaitNoOpenSpools());
  Client after(Port());
  after.Send(Post("Content-Length: 120000\r\n", "/up") + body.substr(0, 120000));
  auto r = after.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "120000 same");
  EXPECT_EQ(handler->calls.load(), 1) << "refused and abandoned bodies never reach the handler";

  // A body still arriving at shutdown goes with its connection.
  Client late(Port());
  late.Send(Post("Content-Length: 120000\r\n", "/up") + body.substr(0, 1000));
  ASSERT_TRUE(WaitSpooled(1000));
  auto grace = ctx::WithTimeout(ctx::Context::Background(), 200ms);
  (void)Stop(grace.context);
  EXPECT_TRUE(WaitNoOpenSpools());
  EXPECT_THAT(Names(), testing::IsEmpty());
}

TEST_F(SpoolTest, SpoolingIsHeldToThePaceInsteadOfTheReadTimeOut) {
  ServerOptions opt = Options();
  opt.read_timeout = 400ms;
  opt.streamed_body_pace = BodyPace{.idle_timeout = 1s, .min_bytes_per_second = 8192, .rate_window = 1s};
  auto handler = std::make_shared<SpoolingHandler>();
  const std::string body = Pattern(2048 * 100);
  handler->expected = body;
  Start(handler, opt);

  struct Case {
    const char* name;
    std::size_t piece;  // bytes sent every gap, until the body is whole or the server closes
    std::size_t pieces;
    bool answered;
  };
  constexpr auto gap = 20ms;
  const std::vector<Case> cases = {
      {"slow but steady", 2048, 100, true},  // ~100 KB/s for ~2 s: five times the read time-out
      {"stalls", 2048, 15, false},
      {"trickles", 64, 100000, false},  // ~3 KB/s, never idle for long: below the rate
  };
  for (const auto& c : cases) {
    Client client(Port());
    const auto start = Clock::now();
    client.Send(Post("Content-Length: " + std::to_string(body.size()) + "\r\n", "/up"));
    bool closed = false;
    for (std::size_t i = 0; i < c.pieces && !closed && i * c.piece < body.size(); ++i) {
      client.Send(std::string_view(body).substr(i * c.piece, c.piece));
      closed = client.WaitClosed(gap);
    }
    if (c.answered) {
      ASSERT_FALSE(closed) << c.name;
      auto r = client.Read();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->body, std::to_string(body.size()) + " same") << c.name;
      EXPECT_GT(Clock::now() - start, opt.read_timeout) << c.name;
      continue;
    }
    if (!closed) closed = client.WaitClosed(10s);
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(client.Pending(), "") << c.name << ": no answer after a cut";
    EXPECT_TRUE(WaitNoOpenSpools()) << c.name;
  }
  EXPECT_EQ(handler->calls.load(), 1) << "a cut body never reaches the handler";
}

}  // namespace
}  // namespace ovrin::http
