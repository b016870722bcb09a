#pragma once

// What the memory and ingest services share beyond their collaborators.

#include <chrono>
#include <functional>
#include <memory>

#include "internal/platform/executor/executor.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::service {

// How often, and after what pauses, an accepted write asks for its
// embedding before it stores the memory without one.
struct EmbedRetry {
  int attempts = 3;
  std::chrono::milliseconds backoff{250};
};

// How long, and with what pauses, an accepted write asks the database again
// to store its memory after the connection failed.
struct StoreRetry {
  std::chrono::nanoseconds within{std::chrono::seconds(60)};
  std::chrono::milliseconds firstPause{100};
  std::chrono::milliseconds maxPause{2000};
};

struct ServiceOptions {
  // Runs the independent legs of one request side by side (the two legs of
  // a hybrid search, the searches of reconciliation's gathering). Shared by
  // every tenant's services and owned by whoever assembles them; without
  // one, every leg runs on the calling thread, one after the other, with the
  // same results.
  std::shared_ptr<executor::Executor> executor;
  // The current time: timestamps of new memories, today's date for
  // extraction, and the ages shown on search results. Time::Now when unset.
  std::function<timeutil::Time()> now;
  EmbedRetry embedRetry;
  StoreRetry storeRetry;
};

// Searches of different facts that gathering runs at once, at most.
inline constexpr std::size_t kGatherParallelism = 4;

}  // namespace ovrin::service
