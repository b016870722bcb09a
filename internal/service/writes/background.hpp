#pragma once

// Accepted memory writes carried out after their request has been answered.
//
// A fixed set of workers takes them from a bounded queue, so a burst of
// writes costs neither a thread each nor unbounded memory; a write that
// finds the queue full is refused and its client told to retry. At
// shutdown the writes already accepted are given a bounded time to finish.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "internal/platform/context/context.hpp"
#include "internal/platform/executor/executor.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::service::writes {

struct BackgroundOptions {
  unsigned workers = 16;
  std::size_t queue_capacity = 1024;  // writes waiting for a worker, at most
  // Told when writes are queued (+1) and when they are over (-1 each: run,
  // or dropped at shutdown), so that the sum counts the writes queued or
  // running; and what became of each write: "done", "failed", "rejected"
  // (not queued) or "abandoned" (dropped or cut short at shutdown). A
  // gathering task is not a write: neither counts it. Called on any thread;
  // may be empty.
  std::function<void(std::int64_t delta)> on_queue = nullptr;
  std::function<void(std::string_view outcome)> on_outcome = nullptr;
};

class BackgroundWrites {
 public:
  using Clock = std::chrono::steady_clock;
  // A write, true when it did what it was asked; ctx ends only when the
  // drain at shutdown runs out of time.
  using Task = std::move_only_function<bool(const ctx::Context& ctx)>;

  BackgroundWrites(BackgroundOptions options, log::Logger processLog);
  BackgroundWrites(const BackgroundWrites&) = delete;
  BackgroundWrites& operator=(const BackgroundWrites&) = delete;
  // Drains with the time already past: cancels and drops what is left.
  ~BackgroundWrites();

  // Queues the write; false when the queue is full or draining has begun.
  bool Submit(Task task);
  // Queues a task that carries out writes gathered elsewhere and tells
  // their outcomes itself (Report), so the task is not counted as a write.
  bool SubmitGathering(Task task);
  // One write's outcome ("done" or "failed"), for writes a gathering task ran.
  void Report(std::string_view outcome) const { finished(outcome); }

  struct DrainResult {
    std::size_t abandoned = 0;  // queued writes dropped plus running ones cancelled
  };
  // Takes no more writes and lets the accepted ones run until deadline;
  // then drops the queued ones, cancels the running ones and waits for them
  // to return. Logs the outcome on the process log. Later calls return at once.
  DrainResult Drain(Clock::time_point deadline);

  [[nodiscard]] std::size_t Pending() const;

 private:
  void queueChanged(std::int64_t delta) const;
  void finished(std::string_view outcome) const;
  bool submit(Task task, bool counted);

  log::Logger logger_;
  std::function<void(std::int64_t)> on_queue_;
  std::function<void(std::string_view)> on_outcome_;
  ctx::CancelableContext ctx_;
  std::atomic<std::size_t> running_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> queued_writes_{0};  // of queued_, those that are writes
  std::atomic<std::size_t> skipped_{0};    // started after the deadline, not run
  std::atomic<std::size_t> cut_short_{0};  // running when the deadline passed
  std::atomic<bool> drained_{false};
  executor::Executor exec_;
};

}  // namespace ovrin::service::writes
