/*
 * Runs queued tasks on threads that live from construction until shutdown. TrySubmit appends a
 * task and wakes a thread, Loop takes tasks from the front and runs them unlocked, and Shutdown
 * closes the queue, waits until it is idle or the deadline passes, then joins. One mutex guards
 * the queue, the running count and both flags.
 */
#include "internal/platform/executor/executor.hpp"

#include <algorithm>
#include <utility>

namespace ovrin::executor {

Executor::Executor(Options options) : capacity_(options.queue_capacity) {
  const unsigned n = std::max(1u, options.threads);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { Loop(); });
}

Executor::~Executor() { Shutdown(Clock::time_point::max()); }

bool Executor::TrySubmit(Task&& task) {
  {
    std::lock_guard lock(mu_);
    // Refusal comes before the move, which is what leaves the caller's task intact.
    if (closed_ || (capacity_ != 0 && queue_.size() >= capacity_)) return false;
    queue_.push_back(std::move(task));
  }
  work_cv_.notify_one();
  return true;
}

std::size_t Executor::QueueLength() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Executor::Loop() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the pop, so Shutdown cannot see an idle executor while a
      // task is in hand.
      ++running_;
    }
    task();
    task = nullptr;  // whatever it captured goes before the task counts as done
    {
      std::lock_guard lock(mu_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_cv_.notify_all();
    }
  }
}

Executor::DrainResult Executor::Shutdown(Clock::time_point deadline) {
  std::lock_guard once(shutdown_mu_);
  if (joined_) return {};
  DrainResult result;
  std::deque<Task> dropped;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    const auto idle = [this] { return queue_.empty() && running_ == 0; };
    if (deadline == Clock::time_point::max()) {
      idle_cv_.wait(lock, idle);
    } else if (!idle_cv_.wait_until(lock, deadline, idle)) {
      // A task may still be running here; an empty queue alone counts as drained.
      result.drained = queue_.empty();
      dropped.swap(queue_);
    }
    stopping_ = true;
  }
  work_cv_.notify_all();
  result.dropped = dropped.size();
  // Cleared without mu_ held and before the joins, since a destructor here may be what lets a
  // running task return.
  dropped.clear();
  for (auto& t : threads_) t.join();
  joined_ = true;
  return result;
}

}  // namespace ovrin::executor
