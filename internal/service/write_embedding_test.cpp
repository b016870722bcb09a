/*
 * Tests the retry loop behind EmbedWithRetry and EmbedBatchWithRetry without a real model. A
 * scripted embedder fails with queued errors and counts its calls, so each case checks both the
 * outcome and how often the embedder was asked. A second test covers a context that has already
 * ended.
 */
#include "internal/service/write_embedding.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "internal/embed/width_check.hpp"
#include "internal/platform/http/http_client.hpp"

namespace ovrin::service {
namespace {

using namespace std::chrono_literals;

// Answers from a script: an error text fails the call, an empty one succeeds.
class ScriptedEmbedder final : public embed::Embedder {
 public:
  explicit ScriptedEmbedder(std::deque<errors::Error> failures) : failures_(std::move(failures)) {}
  errors::Result<std::vector<float>> Embed(const ctx::Context& /*ctx*/, std::string_view /*text*/) override {
    ++calls;
    // Once the queue is empty every call succeeds, so two queued errors mean the third call
    // answers.
    if (failures_.empty()) return std::vector<float>{1, 0};
    auto err = failures_.front();
    failures_.pop_front();
    return errors::Fail(err);
  }
  // One call for the whole batch, failing or answering as Embed does.
  errors::Result<std::vector<std::vector<float>>> EmbedBatch(const ctx::Context& ctx,
                                                             std::span<const std::string_view> texts) override {
    // Going through Embed makes a whole batch use up one scripted error and add one to calls, so
    // the same expected counts serve both forms.
    auto one = Embed(ctx, "");
    if (!one) return errors::Fail(one.error());
    return std::vector<std::vector<float>>(texts.size(), *one);
  }
  [[nodiscard]] std::int64_t Dims() const override { return 2; }
  int calls = 0;

 private:
  std::deque<errors::Error> failures_;
};

TEST(EmbedWithRetry, RetriesTransientFailuresWithinItsBound) {
  const errors::Error down("embedding API call: status 500");
  struct Case {
    const char* name;
    std::deque<errors::Error> failures;
    int attempts;
    bool ok;
    // Separates an error returned at once (1 call) from one retried up to the bound (3 calls); ok
    // is false for both.
    int calls;
  };
  // With two failures and three attempts, the loop fails, waits 1ms, fails, waits 2ms, then gets
  // its answer on call 3.
  const Case cases[] = {
      {"first call answers", {}, 3, true, 1},
      {"two failures, third answers", {down, down}, 3, true, 3},
      {"failing throughout: three calls, then the error", {down, down, down, down}, 3, false, 3},
      {"one attempt configured", {down}, 1, false, 1},
      {"an ended deadline is not waited for again", {errors::Wrap("embedding API call", ctx::ErrDeadlineExceeded)},
       3, false, 1},
      {"nor the client's own time-out",
       {errors::Error::WithDetail("client time-out of 30s exceeded", http::TimeoutError{std::chrono::seconds(30)})}, 3,
       false, 1},
      {"nor an answer of the wrong width, which the model gives again", {embed::WrongWidthError(768, 1536)}, 3,
       false, 1},
  };
  const std::string_view texts[] = {"a", "b", "c"};
  for (const auto& c : cases) {
    const EmbedRetry retry{.attempts = c.attempts, .backoff = 1ms};
    // Each embedder takes its own copy of the script, because calls consume it.
    ScriptedEmbedder single(c.failures);
    auto got = EmbedWithRetry(ctx::Context::Background(), single, "text", retry);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(single.calls, c.calls) << c.name;

    // A batch is asked for again whole, under the same bound.
    ScriptedEmbedder batch(c.failures);
    auto vectors = EmbedBatchWithRetry(ctx::Context::Background(), batch, texts, retry);
    EXPECT_EQ(vectors.has_value(), c.ok) << "batch: " << c.name;
    EXPECT_EQ(batch.calls, c.calls) << "batch: " << c.name;
    if (vectors) {
      EXPECT_EQ(vectors->size(), 3U) << c.name;
    }
  }
}

TEST(EmbedWithRetry, StopsWaitingWhenTheCallerEnds) {
  ScriptedEmbedder e({errors::Error("down"), errors::Error("down")});
  auto ending = ctx::WithCancel(ctx::Context::Background());
  ending.cancel();
  // The first call is made even though the context has ended, since the loop checks it only after
  // a failure. The one-hour backoff would stall the test if the loop really waited it out.
  auto got = EmbedWithRetry(ending.context, e, "text", {.attempts = 3, .backoff = 1h});
  EXPECT_FALSE(got);
  EXPECT_EQ(e.calls, 1);
}

}  // namespace
}  // namespace ovrin::service
