/*
 * Runs a real server over TCP and checks the bytes it answers with and when it closes a
 * connection. In the fixture tests, Start listens and runs Serve on a second thread, a Client
 * sends raw requests, and Read, WaitClosed and Pending show the outcome. TearDown then stops the
 * server unless the test has set stopped_ or called Stop itself. Handlers are lambdas running on
 * the server's threads, so they report through promises, atomics or a mutex, and tests that hold a
 * handler open a gate to let it go on. The two lifecycle suites use Server directly, without the
 * fixture.
 */
#include "internal/platform/http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/server_test_support.hpp"

namespace ovrin::http {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;  // NOLINT(google-build-using-namespace): the tests' own helpers
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
    // Staying open is the default in HTTP/1.1, so a kept connection is not announced by any
    // Connection field.
    EXPECT_EQ(r->Header("Connection"), "<none>");
  }
}

TEST_F(ServerTest, SingleRequestsAndTheirConnectionFate) {
  ServerOptions opt;
  // Both limits are small so that short requests cross them: the 2000-byte X-Fill field exceeds
  // 1024, and 17 is the first body length above 16.
  opt.max_header_bytes = 1024;
  opt.max_body_bytes = 16;
  Start(EchoPath(), opt);

  struct Case {
    std::string name;
    std::string request;
    // Set for HEAD requests, so that Read does not wait for the bytes that Content-Length
    // announces.
    bool head;
    int status;
    std::string body;
    // True when the connection must end after the answer; otherwise a second request on it must be
    // served.
    bool closes;
  };
  // Accepted requests come first, then the size limits, then malformed or ambiguous framing. In
  // the oversized chunked case the first chunk has hex size 10, which is 16 bytes and exactly the
  // limit, so only the sum with the next one-byte chunk, 17, exceeds it. The chunk size
  // 10000000000000003 has 17 hex digits; cut to 64 bits it would be 3 and match the three bytes of
  // abc, so an unnoticed overflow would pass as a good request.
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
    // A fresh connection per case, as many cases end with the server closing theirs.
    Client client(Port());
    client.Send(c.request);
    auto r = client.Read(c.head);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.head) {
      // A HEAD answer still gives the length of what the handler wrote: "/head" is five
      // characters, though none of them are sent.
      EXPECT_EQ(r->Header("Content-Length"), "5") << c.name;
    }
    if (c.status >= 400) {
      // EchoPath sets no status, so an answer of 400 or above comes from the server itself and has
      // its fixed plain-text type.
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    if (c.closes) {
      EXPECT_EQ(r->Header("Connection"), "close") << c.name;
      EXPECT_TRUE(client.WaitClosed()) << c.name;
      // Leftover bytes would mean a second response, for instance to the /smuggled request that
      // some cases append to the first one.
      EXPECT_EQ(client.Pending(), "") << c.name;
    } else {
      // If part of the first request, such as its body, were still unread, it would be taken for
      // the start of this one and spoil the answer.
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
  // One send carries all four requests, so the later ones can be parsed while /w1 is still with
  // its worker. Read takes responses in arrival order, so an answer that overtook another shows up
  // as a wrong body.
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
  // Guards seen, which the handler fills on the server's threads and the test reads on its own.
  std::mutex mu;
  std::vector<Request> seen;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    // Stores a copy, so that the request can be examined after the handler has returned.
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
  // Comes last because an HTTP/1.0 request without keep-alive ends the connection. It also shows
  // that this version needs no Host field and that an unusual method gets through.
  c.Send("PURGE /custom HTTP/1.0\r\n\r\n");
  auto r3 = c.Read();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->body, "hello");
  // The two chunks of 3 and 2 bytes arrive at the handler as one body, without their size lines.
  EXPECT_EQ(r2->body, "abcde");

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].method, "POST");
  // The target and the query stay as they were sent; only the path is percent-decoded, so %20
  // becomes a blank there and nowhere else.
  EXPECT_EQ(seen[0].target, "/a%20b/c?x=1&y=%20");
  EXPECT_EQ(seen[0].path, "/a b/c");
  EXPECT_EQ(seen[0].raw_query, "x=1&y=%20");
  // The version is a single number: 11 stands for HTTP/1.1 and 10 for HTTP/1.0.
  EXPECT_EQ(seen[0].version, 11U);
  // X-Tag and x-tag count as the same field, and their values keep the order in which they were
  // sent.
  EXPECT_THAT(seen[0].headers.Values("X-TAG"), ::testing::ElementsAre("one", "two"));
  EXPECT_EQ(seen[0].remote_addr, "127.0.0.1:" + std::to_string(c.LocalPort()));
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_FALSE(seen[1].headers.Has("X-Trailer")) << "a trailer is not part of the head";
  EXPECT_EQ(seen[2].method, "PURGE");
  EXPECT_EQ(seen[2].version, 10U);
  EXPECT_EQ(seen[2].body, "");
}

TEST_F(ServerTest, EveryInterfaceServesIPv4ClientsUnderTheirOwnAddress) {
  // An address without a host listens on every interface, and port 0 lets the system pick a free
  // port, which Port() then reports to the client.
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
  // Only the head goes out here; the five body bytes wait for the interim answer, as a client
  // using this expectation does.
  c.Send("POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // Read treats a response without Content-Length as having no body, so it takes the interim head
  // alone and leaves the final response for the next call.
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
  // The idle limit is three times the other two, so the time until the close tells which kind of
  // limit ended the connection.
  opt.read_timeout = 200ms;
  opt.write_timeout = 200ms;
  opt.idle_timeout = 600ms;
  std::atomic<int> served{0};
  std::promise<void> stuck_release;
  auto stuck_gate = stuck_release.get_future().share();
  std::promise<bool> stuck_cancelled;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
          // Counted on entry, so that the stuck request is included while its handler still waits.
          ++served;
          if (r.path == "/stuck") {
            // Runs past the write deadline: its connection goes, its work
            // (say, a database write) is let finish.
            stuck_gate.wait();
            // Read after the gate opens, long past the write deadline, so a cancellation caused by
            // it would show. A promise takes one value only, so just one request may ask for
            // /stuck.
            stuck_cancelled.set_value(r.context.Done());
          }
          w.Write("ok");
        }),
        opt);

  struct Case {
    std::string name;
    std::string first;   // answered normally; empty for none
    std::string second;  // sent right after
    // Both bounds apply to the time from sending second until the close.
    Clock::duration at_least;
    Clock::duration below;
  };
  // The lower bound of 180 ms leaves some slack under the 200 ms limits, and the upper one of 590
  // ms lies below the idle limit of 600 ms, so a close caused by idling cannot pass for a read or
  // write time-out. The idle case turns this round: at least 500 ms rules out the read time-out.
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
    // The counter runs on across cases, so each one compares against its value at the start.
    const int served_before = served.load();
    Client client(Port());
    if (!c.first.empty()) {
      client.Send(c.first);
      ASSERT_TRUE(client.Read()) << c.name;
    }
    const auto start = Clock::now();
    // An empty second sends nothing at all, which leaves the connection silent from here on.
    client.Send(c.second);
    ASSERT_TRUE(client.WaitClosed()) << c.name;
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
    // A time-out closes the connection without sending an error answer first.
    EXPECT_EQ(client.Pending(), "") << c.name;
    const bool stuck = c.second.find("/stuck") != std::string::npos;
    // One call is due for an answered first request and one for /stuck, so the idle case expects 1
    // + 0 and the stuck case 0 + 1. A request that was never completed must not reach the handler.
    EXPECT_EQ(served.load() - served_before, (c.first.empty() ? 0 : 1) + (stuck ? 1 : 0)) << c.name;
  }
  // Opened only after the last case, because an earlier release would let the stuck handler answer
  // within its deadline.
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
    // A false result from SleepFor is taken to mean that the context ended the sleep early.
    cancelled.set_value(!r.context.SleepFor(kPatience));
    w.Write("late");
  }));
  Client c(Port());
  c.Send(Get("/wait"));
  // The client may leave only once the handler is running; otherwise the request might be dropped
  // before it was ever handed over.
  entered.get_future().wait();
  const auto start = Clock::now();
  c.Close();
  auto result = cancelled.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // The handler would sleep for the 5 s of kPatience if nobody woke it, so finishing within 2 s
  // shows that the client's leaving did.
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
  // This connection has had its answer and waits between two requests, while the next one is held
  // in the middle of a request.
  Client idle(Port());
  idle.Send(Get("/quick"));
  ASSERT_TRUE(idle.Read());
  Client busy(Port());
  busy.Send(Get("/slow"));
  entered.get_future().wait();

  // Stop blocks until the slow request is done, so it needs its own thread; this one has to watch
  // the idle connection and then open the gate.
  auto shutdown = std::async(std::launch::async, [this] { return Stop(); });
  // The idle connection goes at once, while the slow request still runs.
  EXPECT_TRUE(idle.WaitClosed());
  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // The request did not ask for a close: the shutdown makes this answer the last one on its
  // connection.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(shutdown.get());
  // Nothing listens any longer, so a new connection must fail.
  EXPECT_FALSE(Client(Port()).Connected());
}

TEST_F(ServerTest, ShutdownPastItsDeadlineCancelsHandlers) {
  std::promise<void> entered;
  std::promise<bool> cancelled;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
    entered.set_value();
    // Twice kPatience is 10 s, longer than the 5 s the test waits below, so a handler that nobody
    // cancelled cannot wake in time to pass.
    cancelled.set_value(!r.context.SleepFor(kPatience * 2));
    w.Write("never sent");
  }));
  Client c(Port());
  c.Send(Get("/wait"));
  entered.get_future().wait();

  const auto start = Clock::now();
  auto deadline = ctx::WithTimeout(ctx::Context::Background(), 100ms);
  auto st = Stop(deadline.context);
  // Running out of time is reported as an error even though the server stops. Stop itself also
  // checks that Serve ended with success.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // Shutdown no longer waits for handlers, so the handler learns of the
  // cancellation on its own thread, after Stop has returned.
  auto woke = cancelled.get_future();
  ASSERT_EQ(woke.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(woke.get());
  EXPECT_LT(Clock::now() - start, kPatience);
  EXPECT_TRUE(c.WaitClosed());
  // What the handler writes after its cancellation must not reach the client.
  EXPECT_EQ(c.Pending(), "");
}

TEST(ServerLifecycleTest, ShutdownBeforeServeAndTwiceIsHarmless) {
  Server never_listened(ServerOptions{.address = "127.0.0.1:0"}, EchoPath());
  // With no listener and no Serve there is nothing to end, and that counts as success.
  EXPECT_TRUE(never_listened.Shutdown(ctx::Context::Background()));

  Server s(ServerOptions{.address = "127.0.0.1:0"}, EchoPath());
  ASSERT_TRUE(s.Listen());
  // The address asks for port 0, so a port other than 0 shows that the system's choice was read
  // back.
  EXPECT_NE(s.Port(), 0);
  EXPECT_TRUE(s.Shutdown(ctx::Context::Background()));
  EXPECT_TRUE(s.Serve());  // returns at once
  EXPECT_TRUE(s.Shutdown(ctx::Context::Background()));
  // A server cannot be started again: once shut down, it refuses to listen.
  EXPECT_FALSE(s.Listen());
}

TEST(ServerListenTest, FailuresNameTheAddressAndTheCause) {
  Server holder(ServerOptions{.address = ":0"}, EchoPath());
  ASSERT_TRUE(holder.Listen());
  // Keeps the leading colon, so that it serves as a whole address or can follow a host.
  const std::string taken = ":" + std::to_string(holder.Port());

  struct Case {
    std::string address;
    // Only the beginning is compared, because a failed lookup may end in the system's own wording.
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
    // A failed Listen leaves no port behind, even where the address named a valid one.
    EXPECT_EQ(s.Port(), 0) << c.address;
  }
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndServingGoesOn) {
  Start(std::make_shared<TestHandler>(
      [](ResponseWriter& w, Request& r) {
        if (r.path.ends_with("/boom")) {
          // A field and some text are already in the writer when the exception leaves the handler.
          // The 500 answer must contain neither, which the empty body and the absent X-Half show
          // below.
          w.Header().Set("X-Half", "written");
          w.Write("partial");
          throw std::runtime_error("handler failed");
        }
        w.Write("fine");
      },
      [](const Request& r) { return r.path.starts_with("/inline"); }));
  // The prefix selects where the handler runs, inline or on a worker, since an exception has to be
  // caught in both places.
  for (const std::string prefix : {"/inline", "/worker"}) {
    Client c(Port());
    c.Send(Get(prefix + "/boom"));
    auto r = c.Read();
    ASSERT_TRUE(r) << prefix;
    EXPECT_EQ(r->status, 500) << prefix;
    EXPECT_EQ(r->body, "") << prefix;
    EXPECT_EQ(r->Header("Content-Length"), "0") << prefix;
    EXPECT_EQ(r->Header("X-Half"), "<none>") << prefix;
    // Goes out on the same connection, which must outlive the failed request.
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
  // With a single worker, one blocked handler is enough to use up the pool.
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
  // Sent before the health check, so that a queue shared by both would hold the health check up as
  // well.
  queued.Send(Get("/queued"));
  Client health(Port());
  health.Send(Get("/healthz"));
  auto r = health.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/healthz");

  // Frees the worker, which can then finish /block and take up the waiting request.
  release.set_value();
  auto q = queued.Read();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "/queued");
  ASSERT_TRUE(blocker.Read());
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
  // The flag makes this callable twice, by the test and again by at_end, as setting a promise a
  // second time throws.
  auto let_go = [&] {
    if (!released) release.set_value();
    released = true;
  };
  // Opens the gate however the test is left, also when a failed ASSERT returns early. It is
  // declared after the promise and the flag, so it is destroyed, and runs, before they are.
  struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } at_end{let_go};
  Client c(Port());
  c.Send(Get("/deaf"));
  entered.get_future().wait();

  // Calls Shutdown directly because Stop would go on to wait for Serve without a limit. Here both
  // waits are bounded, so a server that hangs fails the test instead of blocking it.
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
  // The result of serve_ can be fetched only once, so TearDown must not call Stop again.
  stopped_ = true;
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.Pending(), "");

  auto briefly = ctx::WithTimeout(ctx::Context::Background(), 50ms);
  // The server has stopped but its handler has not: WaitHandlers has to notice this and give up at
  // its own deadline of 50 ms.
  auto waited = server_->WaitHandlers(briefly.context);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(returned.load());

  let_go();
  // Now the wait has no deadline and ends because the handler does, so returned must be set by the
  // time it comes back.
  EXPECT_TRUE(server_->WaitHandlers(ctx::Context::Background()));
  EXPECT_TRUE(returned.load());
}

// A body produced piece by piece: "a", "bb", then "ccc" (or a failure in
// place of the third piece for /fail). Each piece is asked for only after
// the previous one was written.
std::shared_ptr<Handler> ThreePieces(std::atomic<int>& calls, std::atomic<bool>& context_ended) {
  return std::make_shared<TestHandler>([&calls, &context_ended](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    // Written before the stream is set up, and sent ahead of its first piece.
    w.Write("head;");
    const bool fail = r.path == "/fail";
    // The counter n belongs to this one response and lives on between calls, whereas calls adds up
    // over all requests.
    w.StreamBody([&calls, &context_ended, fail, n = 0](const ctx::Context& ctx, std::string& out) mutable
                 -> errors::Result<bool> {
      ++calls;
      ++n;
      // Fails before adding anything, so "a" and "bb" are the last pieces to go out.
      if (n == 3 && fail) return errors::Fail("source broke");
      // Adds n copies of the nth letter: for n = 2 that is 'a' + 1, or 'b', twice.
      out.append(static_cast<std::size_t>(n), static_cast<char>('a' + n - 1));
      if (n == 3) context_ended = ctx.Err().has_value();
      // True asks for another call; the third piece returns false and so ends the body.
      return n < 3;
    });
  });
}

// The chunked body of what the client has received, decoded; nullopt when
// the framing is broken or the last chunk has not arrived.
std::optional<std::string> DecodeChunked(std::string_view in) {
  std::string body;
  for (;;) {
    const std::size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const std::size_t size = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    in.remove_prefix(eol + 2);
    // Size 0 marks the last chunk, after which only the closing blank line may remain. Trailers or
    // bytes of a further response therefore count as broken framing.
    if (size == 0) return in == "\r\n" ? std::optional(body) : std::nullopt;
    // The two extra bytes are the line break after the data. For "3\r\nabc\r\n" the view holds 5
    // bytes at this point, just enough; with fewer, remove_prefix below would run past its end.
    if (in.size() < size + 2) return std::nullopt;
    body.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

TEST_F(ServerTest, StreamedBodiesGoOutInPiecesAndEndCleanlyOrCut) {
  std::atomic<int> calls{0};
  // Starts as true, so that the check below passes only if the source really ran and stored false.
  std::atomic<bool> context_ended{true};
  Start(ThreePieces(calls, context_ended));

  {  // HTTP/1.1: chunked, then the last chunk
    Client c(Port());
    // Asking for a close lets WaitClosed gather the whole body in Pending.
    c.Send(Get("/ok", "Connection: close\r\n"));
    // Stops after the head, so that the chunks stay in the buffer with their framing for
    // DecodeChunked.
    auto r = c.Read(/*head_request=*/true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->Header("Content-Length"), "<none>");
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(DecodeChunked(c.Pending()), std::optional<std::string>("head;abbccc"));
    EXPECT_EQ(calls.load(), 3);
    EXPECT_FALSE(context_ended.load()) << "the source's context lives until the body ends";
  }
  {  // a failing source cuts the body short: no last chunk
    Client c(Port());
    c.Send(Get("/fail"));
    auto r = c.Read(true);
    ASSERT_TRUE(r);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(DecodeChunked(c.Pending()), std::nullopt);
    // The pieces made before the failure were sent. Only the missing last chunk tells the client
    // that the body is incomplete.
    EXPECT_THAT(c.Pending(), HasSubstr("bb"));
  }
  {  // HTTP/1.0: the body ends with the connection
    Client c(Port());
    c.Send("GET /ok HTTP/1.0\r\n\r\n");
    auto r = c.Read(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header("Transfer-Encoding"), "<none>");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
    // No chunk sizes appear between the pieces, since HTTP/1.0 has no chunked coding.
    EXPECT_EQ(c.Pending(), "head;abbccc");
  }
  // The requests above have already raised the counter, and the next block needs to count from
  // zero.
  calls = 0;
  {  // HEAD: nothing is produced, and the connection serves on
    Client c(Port());
    c.Send("HEAD /ok HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.Read(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    c.Send(Get("/ok", "Connection: close\r\n"));
    ASSERT_TRUE(c.Read(true));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(DecodeChunked(c.Pending()), std::optional<std::string>("head;abbccc"));
    // The GET alone accounts for three calls, so the HEAD before it made none.
    EXPECT_EQ(calls.load(), 3);
  }
}

}  // namespace
}  // namespace ovrin::http
