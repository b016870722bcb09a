/*
 * Runs the embedding backfill against an in-memory repository and an embedder that advances a
 * manual clock, so pacing is checked exactly and without real waiting. The tests fill a
 * repository, start the run through one helper and compare the recorded progress reports, pauses,
 * embedder calls and writes. The embedder and the helper's time hooks refer to one clock variable,
 * so a test must pass the same clock to both and keep it alive for the run.
 */
#include "internal/service/embedding_backfill.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/unused_memory_repo.hpp"

namespace ovrin::service {
namespace {

using namespace std::chrono_literals;
using repository::MemoryText;
using repository::Result;
using repository::Status;

// Memories by id, each with or without an embedding; only what the backfill
// uses is served.
class BackfillRepo final : public testing::UnusedMemoryRepo {
 public:
  // The map's key order is the page order that the backfill's cursor relies on.
  std::map<std::string, std::pair<std::string, bool>> memories;  // id -> (content, embedded)
  // Counts SetEmbeddings calls, one for each part of a page, not memories.
  int writes = 0;

  // upper_bound makes the cursor exclusive: the id passed as after is not listed again, and an
  // empty one starts before the first id. Embedded memories are skipped without counting towards
  // the limit, so a page shorter than the limit means nothing is left behind it.
  Result<std::vector<MemoryText>> ListWithoutEmbedding(const ctx::Context&, std::string_view after,
                                                       std::int64_t limit) override {
    std::vector<MemoryText> out;
    for (auto it = memories.upper_bound(std::string(after)); it != memories.end(); ++it) {
      if (static_cast<std::int64_t>(out.size()) == limit) break;
      if (!it->second.second) out.push_back({it->first, it->second.first});
    }
    return out;
  }
  Result<std::int64_t> CountWithoutEmbedding(const ctx::Context&) override {
    std::int64_t n = 0;
    for (const auto& [id, m] : memories) n += m.second ? 0 : 1;
    return n;
  }
  // Counts only memories that had no embedding yet, so writing one twice adds nothing to the
  // progress. The vectors themselves are not kept, and an unknown id throws from at().
  Result<std::int64_t> SetEmbeddings(const ctx::Context&, std::span<const repository::MemoryEmbedding> b) override {
    std::lock_guard lock(mu_);  // the parts of a page are written at once
    ++writes;
    std::int64_t n = 0;
    for (const auto& e : b) {
      auto& m = memories.at(e.id);
      if (!m.second) ++n;
      m.second = true;
    }
    return n;
  }

 private:
  // Taken only in SetEmbeddings. Listing and counting go without it because the backfill waits for
  // all parts of a page before it reads the repository again.
  std::mutex mu_;
};

// Embeds every text alike, after `cost` on the manual clock; fails while
// failures are left.
class ClockedEmbedder final : public embed::Embedder {
 public:
  ClockedEmbedder(ctx::Clock::time_point& clock, ctx::Clock::duration cost) : clock_(clock), cost_(cost) {}
  errors::Result<std::vector<float>> Embed(const ctx::Context&, std::string_view) override {
    return std::vector<float>{1};
  }
  errors::Result<std::vector<std::vector<float>>> EmbedBatch(const ctx::Context&,
                                                             std::span<const std::string_view> texts) override {
    // Time passes and the call is counted before the failure check, so failed attempts cost as
    // much as successful ones and show up in calls.
    clock_ += cost_;
    ++calls;
    if (failures > 0) {
      --failures;
      return errors::Fail("embedding API returned 500: boom");
    }
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1});
  }
  [[nodiscard]] std::int64_t Dims() const override { return 1; }
  int calls = 0;
  int failures = 0;

 private:
  ctx::Clock::time_point& clock_;
  ctx::Clock::duration cost_;
};

struct BackfillRun {
  errors::Status result;
  std::vector<BackfillProgress> reports;  // started, then one per page
  std::vector<ctx::Clock::duration> pauses;
};

// Runs one backfill with pages of 10 and two embedding attempts without backoff; the expected
// numbers in the tests depend on both.
BackfillRun Backfill(BackfillRepo& repo, ClockedEmbedder& embedder, ctx::Clock::time_point& clock, double rate,
             BackfillProgress from = {}, std::int64_t writers = 1) {
  BackfillRun run;
  BackfillOptions options;
  options.writers = writers;
  options.pageSize = 10;
  options.rate = rate;
  options.retry = {.attempts = 2, .backoff = 0ms};
  options.now = [&clock] { return clock; };
  // Moves the clock by the pause, as real sleeping would, so the next page starts at the right
  // time. Returning true says the pause ran its full length; false would end the run with an
  // error.
  options.sleep = [&](const ctx::Context&, ctx::Clock::duration d) {
    run.pauses.push_back(d);
    clock += d;
    return true;
  };
  const auto record = [&run](const BackfillProgress& p) -> errors::Status {
    run.reports.push_back(p);
    return {};
  };
  run.result = RunEmbeddingBackfill(ctx::Context::Background(), repo, embedder, options, from,
                                    {.started = record, .advanced = record});
  return run;
}

// Zero-padded ids keep string order equal to number order (m002 before m010). With embedded_every
// at 3, memories 0, 3, 6 and so on count as embedded; 0 leaves all of them without.
void Fill(BackfillRepo& repo, int n, int embedded_every = 0) {
  for (int i = 0; i < n; ++i) {
    repo.memories[fmt::format("m{:03}", i)] = {"text", embedded_every > 0 && i % embedded_every == 0};
  }
}

TEST(EmbeddingBackfill, PagesArePacedToTheRateWithoutBursts) {
  struct Case {
    const char* name;
    double rate;
    ctx::Clock::duration embedCost;
    std::vector<ctx::Clock::duration> pauses;
  };
  // At 100 memories per second a page of 10 has a share of 100ms. An embedding cost of 20ms leaves
  // 80ms to wait, while 150ms is already over the share. The last page has 5 memories and ends the
  // run before any pause.
  const Case cases[] = {
      // 25 memories in pages of 10: a pause after each full page, none after the last.
      {"fast endpoint: each page waits out its share", 100, 20ms, {80ms, 80ms}},
      {"a page slower than its share: the next follows at once", 100, 150ms, {}},
      {"no rate: no pause", 0, 1ms, {}},
  };
  for (const auto& c : cases) {
    ctx::Clock::time_point clock{};
    BackfillRepo repo;
    Fill(repo, 25);
    ClockedEmbedder embedder(clock, c.embedCost);
    const BackfillRun run = Backfill(repo, embedder, clock, c.rate);
    ASSERT_TRUE(run.result) << c.name << ": " << run.result.error().Message();
    EXPECT_EQ(run.pauses, c.pauses) << c.name;
    EXPECT_EQ(embedder.calls, 3) << c.name;
  }
}

TEST(EmbeddingBackfill, ReportsTotalsAndResumesWithWhatIsStillMissing) {
  ctx::Clock::time_point clock{};
  BackfillRepo repo;
  Fill(repo, 30, 3);  // every third one has its embedding: 20 to do
  ClockedEmbedder embedder(clock, 0ms);
  BackfillRun run = Backfill(repo, embedder, clock, 0);
  ASSERT_TRUE(run.result) << run.result.error().Message();
  // The start report plus two pages of 10. The second page is full, so the backfill lists once
  // more, gets an empty page and stops without another report.
  ASSERT_EQ(run.reports.size(), 3U);
  EXPECT_EQ(run.reports[0].total, 20);
  EXPECT_EQ(run.reports[0].done, 0);
  EXPECT_EQ(run.reports[2].done, 20);
  EXPECT_EQ(repo.CountWithoutEmbedding(ctx::Context::Background()).value(), 0);

  // Taken up again after 12 of 20 were recorded: the total stays, unless
  // more are missing now than were left.
  BackfillRepo resumed;
  Fill(resumed, 8);
  // 20 - 8 = 12 agrees with the recorded count, so neither number changes.
  run = Backfill(resumed, embedder, clock, 0, {.total = 20, .done = 12});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.reports.front().total, 20);
  EXPECT_EQ(run.reports.back().done, 20);
  BackfillRepo grown;
  Fill(grown, 11);
  // 11 are missing where 8 were left: done stays at 12, since 20 - 11 = 9 is lower, and the total
  // grows to 12 + 11 = 23.
  run = Backfill(grown, embedder, clock, 0, {.total = 20, .done = 12});
  EXPECT_EQ(run.reports.front().total, 23);
  EXPECT_EQ(run.reports.back().done, 23);
  // A crash after a page's write, before its checkpoint: only 5 left.
  BackfillRepo written;
  Fill(written, 5);
  // 20 - 5 = 15 is above the recorded 12, so done is raised to 15 before the first page and the
  // total stays 20.
  run = Backfill(written, embedder, clock, 0, {.total = 20, .done = 12});
  EXPECT_EQ(run.reports.front().done, 15);
  EXPECT_EQ(run.reports.back().done, 20);
  EXPECT_EQ(run.reports.back().total, 20);
}

TEST(EmbeddingBackfill, PagesWrittenInPartsAtOnceEmbedEachMemoryOnce) {
  for (const std::int64_t writers : {3, 20}) {  // 20: more writers than memories in a page
    ctx::Clock::time_point clock{};
    BackfillRepo repo;
    Fill(repo, 25);
    ClockedEmbedder embedder(clock, 0ms);
    const BackfillRun run = Backfill(repo, embedder, clock, 0, {}, writers);
    ASSERT_TRUE(run.result) << run.result.error().Message();
    EXPECT_EQ(repo.CountWithoutEmbedding(ctx::Context::Background()).value(), 0);
    EXPECT_EQ(run.reports.back().done, 25) << writers;
    // Pages of 10, 10 and 5, each in min(writers, size) parts.
    EXPECT_EQ(repo.writes, writers == 3 ? 3 + 3 + 3 : 10 + 10 + 5) << writers;
  }
}

TEST(EmbeddingBackfill, AnEmbedderThatKeepsFailingStopsItBeforeAnyWrite) {
  ctx::Clock::time_point clock{};
  BackfillRepo repo;
  Fill(repo, 5);
  ClockedEmbedder embedder(clock, 0ms);
  embedder.failures = 1;  // one failure is retried
  ASSERT_TRUE(Backfill(repo, embedder, clock, 0).result);
  EXPECT_EQ(embedder.calls, 2);

  BackfillRepo failing;
  Fill(failing, 5);
  // More failures than the two attempts allowed, so the retry fails as well. Embedding comes
  // before the write-back of a page, which is why no write is expected.
  embedder.failures = 5;
  const BackfillRun run = Backfill(failing, embedder, clock, 0);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Message(), "embed memories: embedding API returned 500: boom");
  EXPECT_EQ(failing.writes, 0);
}

}  // namespace
}  // namespace ovrin::service
