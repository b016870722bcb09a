#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "internal/platform/context/context.hpp"

namespace ovrin::http {

// Threads for handlers that may block. A thread is started only when a task
// finds no idle one, up to max_workers; beyond that tasks wait in order. A
// thread idle for idle_retire ends, and is joined by the next Submit or by
// Close, so no thread is ever left detached.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(unsigned max_workers,
                      std::chrono::nanoseconds idle_retire = std::chrono::seconds(30));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Queues the task. False (and the task is dropped unrun) once the pool is
  // closed, or when no thread exists and none can be started.
  bool Submit(Task task);

  // Refuses further tasks, lets queued and running ones finish, and joins
  // every thread. Safe to call more than once.
  void Close();

  // Refuses further tasks and drops the queued ones unrun, without waiting
  // for those running. Threads end as their tasks return; Close or the
  // destructor joins them.
  void Abandon();

  // After Close or Abandon: waits until every thread has finished its task,
  // or ctx ends. True when none runs any more.
  bool WaitStopped(const ctx::Context& ctx);

  // Threads alive now, idle or busy.
  [[nodiscard]] std::size_t ThreadCount() const;

 private:
  using ThreadList = std::list<std::thread>;
  void Run(ThreadList::iterator self);

  const unsigned max_workers_;
  const std::chrono::nanoseconds idle_retire_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  ThreadList threads_;  // alive
  ThreadList retired_;  // ended on idle, waiting to be joined
  std::condition_variable stopped_cv_;
  unsigned idle_ = 0;
  unsigned live_ = 0;  // threads still inside Run
  bool closed_ = false;
};

}  // namespace ovrin::http
