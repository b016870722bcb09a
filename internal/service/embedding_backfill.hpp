#pragma once

// Gives a tenant's memories that have no embedding one: keyset-ordered pages
// embedded in batches and written back only where the embedding is still
// missing, paced so that live traffic keeps the database and the embedding
// endpoint first. Resumable: a run taken up again after a crash goes on with
// what is still missing, so only the page in flight at the crash may be
// embedded twice.

#include <chrono>
#include <cstdint>
#include <functional>

#include "internal/embed/embedder.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/options.hpp"

namespace ovrin::service {

// Memories per second a backfill writes at most, unless configured.
inline constexpr double kDefaultBackfillRate = 2500;
// Memories read, embedded and written back per page.
inline constexpr std::int64_t kBackfillPageSize = 200;

// Parts of a page the service writes back at once.
inline constexpr std::int64_t kBackfillWriters = 4;

struct BackfillOptions {
  std::int64_t pageSize = kBackfillPageSize;
  double rate = kDefaultBackfillRate;  // memories per second; not above 0: no pause
  EmbedRetry retry;
  // The clock the pace is kept by and the pause between pages; the steady
  // clock and ctx.SleepFor when unset (tests put a manual clock here).
  std::function<ctx::Clock::time_point()> now;
  std::function<bool(const ctx::Context&, ctx::Clock::duration)> sleep;
  // A page is written back in this many parts at once, each in a
  // transaction of its own (below 2: the whole page in one): the database
  // works on them side by side while a busy server would otherwise keep one
  // writer waiting its turn.
  std::int64_t writers = 1;
};

// Where a backfill stands, as its task shows it: total is the number of
// memories without an embedding when it began (grown when a resumed run
// finds more than were left), done the number it has embedded.
struct BackfillProgress {
  std::int64_t total = 0;
  std::int64_t done = 0;
};

struct BackfillReport {
  // Called once, before the first page, with the total; then after every
  // page with the progress. A failure stops the backfill with it.
  std::function<errors::Status(const BackfillProgress&)> started;
  std::function<errors::Status(const BackfillProgress&)> advanced;
};

// Runs the backfill from progress (what an earlier run of the same task
// recorded; zero for a new one). Fails with "count memories without
// embedding: ...", "embed memories: ..." or the repository's error.
errors::Status RunEmbeddingBackfill(const ctx::Context& ctx, repository::MemoryRepo& repo, embed::Embedder& embedder,
                                    const BackfillOptions& options, BackfillProgress progress,
                                    const BackfillReport& report);

}  // namespace ovrin::service
