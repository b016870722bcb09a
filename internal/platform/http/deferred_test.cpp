// Answers deferred with ResponseWriter::Await: they hold no worker while they
// wait, the connection's write time-out does not run meanwhile, and they are
// answered (and recorded) when their outcome is ready, when the client
// leaves and when the server shuts down.

#include <gtest/gtest.h>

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

// What a deferred answer's fill and the AfterAnswer function after it saw,
// in order.
struct Trace {
  std::mutex mu;
  std::vector<std::string> events;
  std::promise<int> recorded;  // the status AfterAnswer saw

  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// Defers with ready, fills status and body, and records the final status as
// a middleware would, registering after the handler returned.
void DeferInto(ResponseWriter& w, ctx::Context ready, Trace& trace, int status, std::string body) {
  w.Header().Set("X-Early", "kept");
  w.Await(std::move(ready), [&trace, status, body](ResponseWriter& done) {
    trace.Add("fill");
    done.WriteHeader(status);
    done.Write(body);
  });
  w.AfterAnswer([&trace](const ResponseWriter& done) {
    trace.Add("after " + std::to_string(done.Status()));
    trace.recorded.set_value(done.Status());
  });
}

TEST_F(ServerTest, DeferredAnswerHoldsNoWorkerAndOutlastsTheWriteTimeout) {
  const ctx::CancelableContext ready = ctx::WithCancel(ctx::Context::Background());
  Trace trace;
  std::promise<void> deferred;
  ServerOptions opt;
  opt.max_workers = 1;
  opt.write_timeout = 200ms;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
          if (r.path != "/wait") return w.Write("quick");
          DeferInto(w, ready.context, trace, 200, "filled");
          deferred.set_value();
        }),
        opt);
  Client waiting(Port());
  waiting.Send(Get("/wait"));
  deferred.get_future().wait();

  // The one worker is free for another client while the first one waits.
  Client other(Port());
  other.Send(Get("/quick"));
  auto quick = other.Read();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->body, "quick");
  // Several write time-outs pass without the waiting connection closing.
  EXPECT_FALSE(waiting.WaitClosed(3 * opt.write_timeout));
  EXPECT_EQ(waiting.Pending(), "");

  std::thread([&] { ready.cancel(); }).join();  // the outcome, from another thread
  auto answer = waiting.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "filled");
  EXPECT_EQ(answer->Header("X-Early"), "kept");
  EXPECT_EQ(trace.recorded.get_future().get(), 200);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"fill", "after 200"}));

  // The connection goes on as any other.
  waiting.Send(Get("/quick"));
  auto next = waiting.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "quick");
}

TEST_F(ServerTest, ClientLeavingEndsTheWaitAndTheAnswerIsRecorded) {
  Trace trace;
  std::promise<void> deferred;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
    // Waits for something that never comes; only the client's leaving ends it.
    DeferInto(w, ctx::WithCancel(r.context).context, trace, 202, "gave up");
    deferred.set_value();
  }));
  Client c(Port());
  c.Send(Get("/wait"));
  deferred.get_future().wait();
  c.Close();
  auto recorded = trace.recorded.get_future();
  ASSERT_EQ(recorded.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(recorded.get(), 202);
}

TEST_F(ServerTest, ShutdownAnswersDeferredAnswersAtOnce) {
  const ctx::CancelableContext never = ctx::WithCancel(ctx::Context::Background());
  Trace trace;
  std::promise<void> deferred;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request&) {
    DeferInto(w, never.context, trace, 202, "not yet");
    deferred.set_value();
  }));
  Client c(Port());
  c.Send(Get("/wait"));
  deferred.get_future().wait();

  const auto start = Clock::now();
  auto grace = ctx::WithTimeout(ctx::Context::Background(), 10 * kPatience);
  auto shutdown = std::async(std::launch::async, [&] { return Stop(grace.context); });
  auto answer = c.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, "not yet");
  EXPECT_EQ(answer->Header("Connection"), "close");
  EXPECT_TRUE(shutdown.get()) << "drained within its grace, not cut off at its end";
  EXPECT_LT(Clock::now() - start, kPatience);
  EXPECT_EQ(trace.recorded.get_future().get(), 202);
  never.cancel();
}

TEST_F(ServerTest, RequestCutBeforeItsHandlerBeganFindsItsContextEnded) {
  std::promise<void> entered;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<bool> endedAtStart;
  ServerOptions opt;
  opt.max_workers = 1;
  opt.write_timeout = 200ms;
  Start(std::make_shared<TestHandler>([&](ResponseWriter& w, Request& r) {
          if (r.path == "/block") {
            entered.set_value();
            gate.wait();
          } else {
            // Whatever it would start (an accepted write) nobody would hear of.
            endedAtStart.set_value(r.context.Done());
          }
          w.Write("ok");
        }),
        opt);
  Client busy(Port());
  busy.Send(Get("/block"));
  entered.get_future().wait();
  Client queued(Port());
  queued.Send(Get("/queued"));
  // Its write time-out closes it while it waits for the only worker.
  EXPECT_TRUE(queued.WaitClosed(10 * kPatience));
  EXPECT_EQ(queued.Pending(), "");
  release.set_value();
  auto ended = endedAtStart.get_future();
  ASSERT_EQ(ended.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

}  // namespace
}  // namespace ovrin::http
