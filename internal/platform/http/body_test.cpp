// Request bodies: the per-request limit, the budget all buffered bodies
// share, the refusals a handler may word, and bodies taken as a stream.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/body_pipe.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/server_test_support.hpp"

namespace ovrin::http {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;  // NOLINT(google-build-using-namespace): the tests' own helpers

class BodyTest : public ServerTest {};

// Parks a handler serving "/hold" until the test releases it, so that what
// its request holds stays taken meanwhile.
struct HoldGate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  void Park(const Request& r) {
    if (r.path != "/hold") return;
    entered.set_value();
    gate.wait();
  }
};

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

TEST_F(BodyTest, BufferedBodiesShareOneBudget) {
  ServerOptions opt;
  opt.max_body_bytes = 1000;
  opt.body_budget_bytes = 100;  // below the per-request limit: it bounds that too
  HoldGate hold;
  Start(std::make_shared<RefusingHandler>([&](ResponseWriter& w, Request& r) {
          hold.Park(r);
          w.Write(std::to_string(r.body.size()));
        }),
        opt);

  // 60 of the 100 bytes stay taken while this handler runs.
  Client holder(Port());
  holder.Send(Post("Content-Length: 60\r\n", "/hold") + std::string(60, 'h'));
  hold.entered.get_future().wait();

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
  hold.release.set_value();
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

TEST_F(BodyTest, ChunkLinesAndTrailersAreBounded) {
  Start(std::make_shared<TestHandler>([](ResponseWriter& w, Request& r) { w.Write(r.body); }));
  const std::string head = Post("Transfer-Encoding: chunked\r\n");
  const std::string ext(5 * 1024, 'e');  // past the 4 KiB a chunk line may hold
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"extension that never ends", head + "1a;" + ext, 400, "400 Bad Request"},
      {"extension too long", head + "3;" + ext + "\r\nabc\r\n0\r\n\r\n", 400, "400 Bad Request"},
      {"extension of a later chunk", head + "3\r\nabc\r\n3;" + ext, 400, "400 Bad Request"},
      {"last chunk's extension", head + "0;" + ext, 400, "400 Bad Request"},
      {"trailers too large", head + "0\r\nX-T: " + std::string(9 * 1024, 't'), 400, "400 Bad Request"},
      {"extensions and trailers within bounds",
       head + "3;" + std::string(1024, 'e') + "\r\nabc\r\n0\r\nX-T: " + std::string(1024, 't') +
           "\r\n\r\n",
       200, "abc"},
  };
  for (const auto& c : cases) {
    Client client(Port());
    client.Send(c.request);
    auto r = client.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
}

TEST_F(BodyTest, LargeHeadsTakeTheirShareOfTheBudget) {
  ServerOptions opt;
  opt.body_budget_bytes = 128 * 1024;
  HoldGate hold;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
          hold.Park(r);
          w.Write("ok");
        }),
        opt);
  const std::string big_field = "X-Big: " + std::string(40 * 1024, 'b') + "\r\n";

  auto holder = std::make_unique<Client>(Port());
  holder->Send(Get("/hold", big_field));
  hold.entered.get_future().wait();
  {
    Client second(Port());
    second.Send(Get("/", big_field));
    auto r = second.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("Retry-After"), "1");
  }
  hold.release.set_value();
  ASSERT_TRUE(holder->Read());
  holder.reset();  // its input buffer goes with the connection
  // Given back once the holder's connection is gone; that takes a moment.
  const auto deadline = Clock::now() + kPatience;
  int status = 0;
  while (status != 200 && Clock::now() < deadline) {
    Client again(Port());
    again.Send(Get("/", big_field));
    auto r = again.Read();
    ASSERT_TRUE(r);
    status = r->status;
  }
  EXPECT_EQ(status, 200);
}

TEST_F(BodyTest, DefaultsRefuseABodyOver16MiBBeforeReadingIt) {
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
  // "/stream/held" waits for this before it reads anything.
  std::shared_future<void> held;

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    if (!r.path.starts_with("/stream")) return w.Write(r.path);
    if (!r.body.empty()) return w.Write("body was buffered");
    if (r.path == "/stream/early") {
      Drain(r, 10);
      return w.Write("early");
    }
    if (r.path == "/stream/held") held.wait();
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

TEST_F(BodyTest, StreamedBodiesPassTheBufferLimitsPiecewise) {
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
TEST_F(BodyTest, StreamedBodiesAreHeldToAPaceInsteadOfTheReadTimeOut) {
  ServerOptions opt;
  opt.read_timeout = 400ms;
  opt.streamed_body_pace = BodyPace{.idle_timeout = 1s, .min_bytes_per_second = 8192, .rate_window = 1s};
  auto handler = std::make_shared<StreamingHandler>();
  std::promise<void> release;
  handler->held = release.get_future().share();
  Start(handler, opt);

  struct Case {
    const char* name;
    const char* path;
    std::size_t piece;  // bytes sent every gap, until the body is whole or the server closes
    std::size_t pieces;
    std::size_t declared;  // Content-Length
    bool answered;         // else cut off
    Clock::duration at_least;  // from the last piece to the cut
  };
  constexpr auto gap = 20ms;
  const std::vector<Case> cases = {
      // ~100 KB/s for ~2 s: five times the read time-out.
      {"slow but steady", "/stream", 2048, 100, 2048 * 100, true, 0ms},
      // The same on a route that buffers its body: the read time-out holds.
      {"buffered body", "/p", 2048, 100, 2048 * 100, false, 0ms},
      {"stalls", "/stream", 2048, 15, 1 << 20, false, 900ms},
      // ~3 KB/s, never idle for long: below the rate.
      {"trickles", "/stream", 64, 100000, 1 << 20, false, 0ms},
  };
  for (const auto& c : cases) {
    Client client(Port());
    const auto start = Clock::now();
    client.Send(Post("Content-Length: " + std::to_string(c.declared) + "\r\n", c.path));
    const std::string body = Pattern(c.piece * c.pieces);
    bool closed = false;
    auto last = Clock::now();
    for (std::size_t i = 0; i < c.pieces && !closed; ++i) {
      client.Send(std::string_view(body).substr(i * c.piece, c.piece));
      last = Clock::now();
      closed = client.WaitClosed(gap);  // the pause between pieces, or the cut
    }
    if (c.answered) {
      ASSERT_FALSE(closed) << c.name;
      auto r = client.Read();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->body, std::to_string(body.size()) + " " + std::to_string(Sum(body))) << c.name;
      EXPECT_GT(Clock::now() - start, opt.read_timeout) << c.name;
      continue;
    }
    if (!closed) closed = client.WaitClosed(10s);
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(client.Pending(), "") << c.name << ": no answer after a cut";
    EXPECT_GE(Clock::now() - last, c.at_least) << c.name;
    EXPECT_LT(Clock::now() - start, 15s) << c.name;
  }

  // A handler that takes its time to read is not the client's fault: the
  // connection waits for it, however long past the idle time-out.
  Client client(Port());
  const std::string big = Pattern(1 << 20);
  std::thread sender([&] {
    client.Send(Post("Content-Length: " + std::to_string(big.size()) + "\r\n", "/stream/held") + big);
  });
  std::this_thread::sleep_for(2500ms);  // the handler is behind for over two idle time-outs
  release.set_value();
  sender.join();
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(big.size()) + " " + std::to_string(Sum(big)));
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
