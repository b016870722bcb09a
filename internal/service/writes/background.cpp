#include "internal/service/writes/background.hpp"

#include <memory>
#include <utility>

namespace ovrin::service::writes {

BackgroundWrites::BackgroundWrites(BackgroundOptions options, log::Logger processLog)
    : logger_(std::move(processLog)),
      on_queue_(std::move(options.on_queue)),
      on_outcome_(std::move(options.on_outcome)),
      ctx_(ctx::WithCancel(ctx::Context::Background())),
      exec_(executor::Options{.threads = options.workers == 0 ? 1 : options.workers,
                              .queue_capacity = options.queue_capacity == 0 ? 1 : options.queue_capacity}) {}

BackgroundWrites::~BackgroundWrites() { Drain(Clock::now()); }

void BackgroundWrites::queueChanged(std::int64_t delta) const {
  if (on_queue_) on_queue_(delta);
}

void BackgroundWrites::finished(std::string_view outcome) const {
  if (on_outcome_) on_outcome_(outcome);
}

bool BackgroundWrites::Submit(Task task) { return submit(std::move(task), true); }

bool BackgroundWrites::SubmitGathering(Task task) { return submit(std::move(task), false); }

bool BackgroundWrites::submit(Task task, bool counted) {
  if (drained_.load(std::memory_order_acquire)) {
    if (counted) finished("rejected");
    return false;
  }
  // The counter is raised before the task can start, so Pending never
  // misses a write that is on its way.
  queued_.fetch_add(1, std::memory_order_relaxed);
  if (counted) {
    queued_writes_.fetch_add(1, std::memory_order_relaxed);
    queueChanged(1);
  }
  executor::Executor::Task run = [this, task = std::move(task), counted]() mutable {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    if (counted) queued_writes_.fetch_sub(1, std::memory_order_relaxed);
    // Past the drain's deadline a write that had not started stays undone.
    if (ctx_.context.Done()) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      if (counted) {
        queueChanged(-1);
        finished("abandoned");
      }
      return;
    }
    running_.fetch_add(1, std::memory_order_relaxed);
    const bool ok = task(ctx_.context);
    // Ending after the cancellation means the write was cut short.
    const bool cut = ctx_.context.Done();
    if (cut) cut_short_.fetch_add(1, std::memory_order_relaxed);
    // A running write is still held only in this process: it leaves the
    // count once it is over, not when it starts.
    if (counted) {
      queueChanged(-1);
      finished(cut ? "abandoned" : ok ? "done" : "failed");
    }
    running_.fetch_sub(1, std::memory_order_relaxed);
  };
  if (exec_.TrySubmit(std::move(run))) return true;
  queued_.fetch_sub(1, std::memory_order_relaxed);
  if (counted) {
    queued_writes_.fetch_sub(1, std::memory_order_relaxed);
    queueChanged(-1);
    finished("rejected");
  }
  return false;
}

std::size_t BackgroundWrites::Pending() const {
  return queued_.load(std::memory_order_relaxed) + running_.load(std::memory_order_relaxed);
}

BackgroundWrites::DrainResult BackgroundWrites::Drain(Clock::time_point deadline) {
  if (drained_.exchange(true, std::memory_order_acq_rel)) return {};
  const std::size_t pending = Pending();
  // When the deadline passes, the writes still running are cancelled: their
  // statements and model calls fail at once, so joining them is quick.
  auto timer = ctx::WithDeadline(ctx::Context::Background(), deadline);
  auto registration = timer.context.OnCancel([this] { ctx_.cancel(); });
  const auto shut = exec_.Shutdown(deadline);
  registration.Reset();
  // Dropped without running: they leave the count here. Every queued task
  // that ran has left queued_writes_, so what it still holds was dropped.
  if (const std::size_t writes = queued_writes_.exchange(0, std::memory_order_relaxed); writes > 0) {
    queueChanged(-static_cast<std::int64_t>(writes));
    for (std::size_t i = 0; i < writes; ++i) finished("abandoned");
  }
  timer.cancel();
  ctx_.cancel();

  DrainResult result;
  result.abandoned = shut.dropped + cut_short_.load(std::memory_order_relaxed) +
                     skipped_.load(std::memory_order_relaxed);
  if (result.abandoned > 0) {
    logger_.Warn("background writes abandoned at shutdown",
                 {{"abandoned", result.abandoned}, {"pending", pending}});
  } else if (pending > 0) {
    logger_.Info("background writes drained", {{"count", pending}});
  }
  return result;
}

}  // namespace ovrin::service::writes
