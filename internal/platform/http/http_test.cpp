/*
 * Checks the building blocks of the HTTP server without opening a socket: header storage, the
 * response a handler fills in, the wire formatting of response heads, and the thread pool. The
 * wire tests fill a ResponseWriter as a handler would and pass it to AppendHead, which writes the
 * head and reports whether a body follows and whether the connection stays open. The pool tests
 * use promises and futures instead of sleeps to force a given order between threads.
 */
#include "internal/platform/http/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "internal/platform/http/wire.hpp"
#include "internal/platform/http/worker_pool.hpp"

namespace ovrin::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(HeadersTest, NamesIgnoreCaseAndKeepArrivalOrder) {
  Headers h;
  h.Add("Accept", "a");
  h.Add("X-Trace", "1");
  h.Add("accept", "b");

  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_THAT(h.Values("Accept"), ElementsAre("a", "b"));
  EXPECT_TRUE(h.Has("x-trace"));
  // A missing field and an empty one both read as empty through Get; Has tells them apart.
  EXPECT_EQ(h.Get("Missing"), "");

  // Set replaces every value and keeps the first one's place.
  h.Set("ACCEPT", "c");
  // Both Accept values collapse into one at index 0, so X-Trace moves up from index 1 of three to
  // index 1 of two.
  ASSERT_EQ(h.Fields().size(), 2U);
  EXPECT_EQ(h.Fields()[0].second, "c");
  EXPECT_EQ(h.Fields()[1].first, "X-Trace");

  h.Del("x-TRACE");
  EXPECT_FALSE(h.Has("X-Trace"));
  // With no earlier field to replace, Set appends at the end.
  h.Set("New", "v");
  EXPECT_EQ(h.Fields().back().first, "New");
}

TEST(ResponseWriterTest, FirstStatusWinsAndWritingImpliesOk) {
  ResponseWriter fresh;
  EXPECT_FALSE(fresh.WroteHeader());
  EXPECT_EQ(fresh.Status(), 200);

  ResponseWriter w;
  w.WriteHeader(404);
  w.WriteHeader(500);
  w.Write("gone");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.BodyView(), "gone");

  ResponseWriter appended;
  // Text added through Body() counts as writing just as Write does. The status is then fixed at
  // 200, and the 201 that follows comes too late.
  appended.Body() += "x";
  appended.WriteHeader(201);
  EXPECT_EQ(appended.Status(), 200);
}

TEST(StatusTextTest, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  // An unknown code gives an empty text. AppendHead fills the gap itself, as its 599 case shows
  // with "status code 599".
  EXPECT_EQ(StatusText(299), "");
}

TEST(MakeHandlerTest, CallsTheFunctionAndServesOnWorkers) {
  auto h = MakeHandler([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  Request r;
  r.path = "/p";
  ResponseWriter w;
  h->ServeHTTP(w, r);
  EXPECT_EQ(w.BodyView(), "/p");
  // False means the handler may block, so the server must hand it to a worker thread instead of
  // running it in place.
  EXPECT_FALSE(h->ServesInline(r));
}

TEST(WireTest, SplitTarget) {
  struct Case {
    std::string target, path, query;
  };
  // The path is percent-decoded but the query stays raw. In "/a%20b/%2F?x=1&y=%20" the %2F turns
  // into a second slash, giving "/a b//", while the query keeps its %20. Broken escapes such as
  // %zz or a cut-off %2 stay as written, and an absolute URL loses its scheme and host.
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", ""},
      {"/a%20b/%2F?x=1&y=%20", "/a b//", "x=1&y=%20"},
      {"/bad%zzescape?q", "/bad%zzescape", "q"},
      {"/cut%2", "/cut%2", ""},
      {"http://host:8080/v1/x?y", "/v1/x", "y"},
      {"http://host", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    // Starting from old text shows that both outputs are overwritten, even when the target has no
    // query.
    std::string path = "stale";
    std::string query = "stale";
    wire::SplitTarget(c.target, path, query);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(WireTest, FormatHttpDate) {
  EXPECT_EQ(wire::FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(wire::FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The format has a fixed width, so the current date must be as long as the examples above: 29
  // characters.
  EXPECT_EQ(wire::HttpDate().size(), 29U);
}

TEST(WireTest, AppendHead) {
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Major and minor digit together: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned version;
    // True when answering a HEAD request, which gets the same head as a GET but no body.
    bool head;
    // What the connection would do if the handler had no say; AppendHead may turn it to false but
    // the cases never show it turning to true.
    bool keep_alive_in;
    bool body_follows;
    bool keep_alive_out;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The declared length must match the bytes sent, or the client would misread where the next
  // response starts. So a wrong 99 for "abc" becomes 3, and 204 and 304 carry no length. Only HEAD
  // keeps the handler's own number. Each CR and LF in a value becomes a space, so
  // "a\r\nSet-Cookie: x" stays one field.
  const std::vector<Case> cases = {
      {"empty body still framed",
       200,
       {},
       "",
       11,
       false,
       true,
       false,
       true,
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n", "Date: "},
       {"Connection:"}},
      {"body and handler headers in order",
       201,
       {{"Content-Type", "a/b"}, {"X-A", "1"}},
       "hello",
       11,
       false,
       true,
       true,
       true,
       {"HTTP/1.1 201 Created\r\nContent-Type: a/b\r\nX-A: 1\r\n", "Content-Length: 5\r\n"},
       {}},
      {"HEAD keeps the length, sends no body",
       200,
       {},
       "hello",
       11,
       true,
       true,
       false,
       true,
       {"Content-Length: 5\r\n"},
       {}},
      {"HEAD may declare a length it does not send",
       200,
       {{"Content-Length", "42"}},
       "",
       11,
       true,
       true,
       false,
       true,
       {"Content-Length: 42\r\n"},
       {"Content-Length: 0"}},
      {"a wrong declared length is replaced",
       200,
       {{"content-length", "99"}},
       "abc",
       11,
       false,
       true,
       true,
       true,
       {"Content-Length: 3\r\n"},
       {"99"}},
      {"204 has no length",
       204,
       {},
       "ignored",
       11,
       false,
       true,
       false,
       true,
       {"204 No Content"},
       {"Content-Length"}},
      {"304 has no length", 304, {}, "", 11, false, true, false, true, {}, {"Content-Length"}},
      {"HTTP/1.0 kept alive says so",
       200,
       {},
       "",
       10,
       false,
       true,
       false,
       true,
       {"HTTP/1.0 200 OK\r\n", "Connection: keep-alive\r\n"},
       {}},
      {"closing connection says so",
       200,
       {},
       "",
       11,
       false,
       false,
       false,
       false,
       {"Connection: close\r\n"},
       {}},
      {"handler closes the connection",
       200,
       {{"Connection", "Close"}},
       "",
       11,
       false,
       true,
       false,
       false,
       {"Connection: Close\r\n"},
       {"Connection: close"}},
      {"handler's date is kept",
       200,
       {{"Date", "yesterday"}},
       "",
       11,
       false,
       true,
       false,
       true,
       {"Date: yesterday\r\n"},
       {"GMT"}},
      {"line breaks in values cannot split the head",
       200,
       {{"X-Evil", "a\r\nSet-Cookie: x"}},
       "",
       11,
       false,
       true,
       false,
       true,
       {"X-Evil: a  Set-Cookie: x\r\n"},
       {"\nSet-Cookie"}},
      {"invalid names and chunking are dropped",
       200,
       {{"Bad Name", "v"}, {"Transfer-Encoding", "chunked"}},
       "x",
       11,
       false,
       true,
       true,
       true,
       {},
       {"Bad Name", "chunked"}},
      {"unknown and invalid codes",
       599,
       {},
       "",
       11,
       false,
       true,
       false,
       true,
       {"HTTP/1.1 599 status code 599\r\n"},
       {}},
      {"out of range code becomes 500",
       42,
       {},
       "",
       11,
       false,
       true,
       false,
       true,
       {"HTTP/1.1 500 Internal Server Error\r\n"},
       {}},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    for (const auto& [k, v] : c.headers) w.Header().Add(k, v);
    // The status has to come before the body, since writing first would fix it at 200.
    w.WriteHeader(c.status);
    w.Write(c.body);
    std::string out;
    bool keep_alive = c.keep_alive_in;
    // keep_alive is passed by reference and is both input and result, hence the copy from the
    // const case.
    const bool follows = wire::AppendHead(out, w, c.version, c.head, keep_alive);
    EXPECT_EQ(follows, c.body_follows) << c.name;
    EXPECT_EQ(keep_alive, c.keep_alive_out) << c.name;
    EXPECT_TRUE(out.ends_with("\r\n\r\n")) << c.name;
    // The first blank line must also be the last four bytes: no header value ended the head early,
    // and the body was not appended to it.
    EXPECT_EQ(out.find("\r\n\r\n"), out.size() - 4) << c.name;
    for (const auto& s : c.present) EXPECT_THAT(out, HasSubstr(s)) << c.name;
    for (const auto& s : c.absent) EXPECT_THAT(out, Not(HasSubstr(s))) << c.name;
  }
}

TEST(WireTest, ErrorResponseIsCompletePlainText) {
  std::string out;
  wire::AppendErrorResponse(out, 431);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_THAT(out, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(out, HasSubstr("Connection: close\r\n"));
  // The body is the code, a space and the 31-character reason: 3 + 1 + 31 = 35.
  EXPECT_THAT(out, HasSubstr("Content-Length: 35\r\n"));
  EXPECT_TRUE(out.ends_with("\r\n\r\n431 Request Header Fields Too Large"));
}

TEST(WorkerPoolTest, RunsTasksConcurrentlyUpToTheLimit) {
  WorkerPool pool(2);
  // Each task waits for the other: both finish only if they run at once.
  std::promise<void> a_started;
  std::promise<void> b_started;
  // The futures are crossed: task a waits on b_started and task b on a_started. With a single
  // thread the first task would wait forever and the test would hang.
  auto a_seen = b_started.get_future().share();
  auto b_seen = a_started.get_future().share();
  std::promise<void> done;
  std::atomic<int> finished{0};
  ASSERT_TRUE(pool.Submit([&] {
    a_started.set_value();
    a_seen.wait();
    // The atomic increment returns 2 to just one of the tasks. A second set_value on the same
    // promise would throw.
    if (++finished == 2) done.set_value();
  }));
  ASSERT_TRUE(pool.Submit([&] {
    b_started.set_value();
    b_seen.wait();
    if (++finished == 2) done.set_value();
  }));
  done.get_future().wait();
  EXPECT_EQ(pool.ThreadCount(), 2U);
  // A third task reuses an idle thread instead of starting one.
  std::promise<void> third;
  ASSERT_TRUE(pool.Submit([&] { third.set_value(); }));
  third.get_future().wait();
  EXPECT_LE(pool.ThreadCount(), 2U);
}

TEST(WorkerPoolTest, CloseFinishesQueuedWorkThenRefuses) {
  WorkerPool pool(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Needs no lock: the pool's single thread does all the writing, and the test reads only after
  // Close has returned.
  std::vector<int> order;
  ASSERT_TRUE(pool.Submit([&] {
    // Holds the only thread busy until release is set, so the second task has to wait in the
    // queue.
    gate.wait();
    order.push_back(1);
  }));
  ASSERT_TRUE(pool.Submit([&] { order.push_back(2); }));  // queued behind the first
  release.set_value();
  // Close returns only after the queued task has run, which is why both numbers are present below.
  pool.Close();
  EXPECT_THAT(order, ElementsAre(1, 2));
  EXPECT_FALSE(pool.Submit([] {}));
  EXPECT_EQ(pool.ThreadCount(), 0U);
}

TEST(WorkerPoolTest, IdleThreadsRetireAndAreReplacedOnDemand) {
  // With an idle limit of 1ms the thread may retire between any two rounds. Twenty rounds give
  // Submit many chances to meet a thread that is idle, leaving or already gone, and each task must
  // still run.
  WorkerPool pool(1, std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.Submit([&] { ran.set_value(); }));
    ran.get_future().wait();
  }
  // Whatever retired in between was joined by a later Submit or is joined here.
  pool.Close();
  EXPECT_EQ(pool.ThreadCount(), 0U);
}

}  // namespace
}  // namespace ovrin::http
