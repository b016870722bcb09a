#pragma once

// A fixed set of threads that run queued tasks, owned by whoever builds it
// and shut down explicitly. It never starts a thread per task: work that does
// not fit is refused, and the caller runs it itself (see join.hpp).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ovrin::executor {

struct Options {
  unsigned threads = 2;             // started at construction; at least one
  std::size_t queue_capacity = 0;   // tasks waiting at most; 0 means no bound
};

class Executor {
 public:
  using Task = std::move_only_function<void()>;
  using Clock = std::chrono::steady_clock;

  explicit Executor(Options options);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Shuts down without a deadline: every queued task runs first.
  ~Executor();

  // Queues the task and returns true. Returns false, leaving `task` as it
  // was (so the caller may run it itself), when the queue is full or the
  // executor is shut down.
  bool TrySubmit(Task&& task);

  struct DrainResult {
    bool drained = true;      // every queued task ran before the deadline
    std::size_t dropped = 0;  // queued tasks destroyed without running
  };
  // Refuses new tasks and lets the queued ones run until the deadline. Tasks
  // still queued then are destroyed unrun (before any thread is joined, so
  // their destructors may release a running task). Then waits for the
  // running tasks to end and joins every thread: tasks that block must
  // honour a context their owner cancels. Must not be called from a task;
  // later calls return at once.
  DrainResult Shutdown(Clock::time_point deadline);

  [[nodiscard]] std::size_t ThreadCount() const { return threads_.size(); }
  [[nodiscard]] std::size_t QueueLength() const;

 private:
  void Loop();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a task was queued, or the threads must stop
  std::condition_variable idle_cv_;  // the queue ran empty with no task running
  std::deque<Task> queue_;
  std::size_t running_ = 0;
  bool closed_ = false;    // no new tasks
  bool stopping_ = false;  // threads end once the queue is empty
  std::vector<std::thread> threads_;
  std::mutex shutdown_mu_;  // one Shutdown at a time
  bool joined_ = false;
};

}  // namespace ovrin::executor
