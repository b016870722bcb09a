#include "internal/handler/background.hpp"

#include <memory>
#include <utility>

namespace ovrin::handler {

BackgroundWrites::BackgroundWrites(BackgroundOptions options, log::Logger processLog)
    : logger_(std::move(processLog)),
      ctx_(ctx::WithCancel(ctx::Context::Background())),
      exec_(executor::Options{.threads = options.workers == 0 ? 1 : options.workers,
                              .queue_capacity = options.queue_capacity == 0 ? 1 : options.queue_capacity}) {}

BackgroundWrites::~BackgroundWrites() { Drain(Clock::now()); }

bool BackgroundWrites::Submit(Task task) {
  if (drained_.load(std::memory_order_acquire)) return false;
  // The counter is raised before the task can start, so Pending never
  // misses a write that is on its way.
  queued_.fetch_add(1, std::memory_order_relaxed);
  executor::Executor::Task run = [this, task = std::move(task)]() mutable {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    // Past the drain's deadline a write that had not started stays undone.
    if (ctx_.context.Done()) {
      skipped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    running_.fetch_add(1, std::memory_order_relaxed);
    task(ctx_.context);
    // Ending after the cancellation means the write was cut short.
    if (ctx_.context.Done()) cut_short_.fetch_add(1, std::memory_order_relaxed);
    running_.fetch_sub(1, std::memory_order_relaxed);
  };
  if (exec_.TrySubmit(std::move(run))) return true;
  queued_.fetch_sub(1, std::memory_order_relaxed);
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

}  // namespace ovrin::handler
