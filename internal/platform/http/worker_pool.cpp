#include "internal/platform/http/worker_pool.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "internal/platform/log/log.hpp"

namespace ovrin::http {

WorkerPool::WorkerPool(unsigned max_workers, std::chrono::nanoseconds idle_retire)
    : max_workers_(max_workers == 0 ? 1 : max_workers), idle_retire_(idle_retire) {}

WorkerPool::~WorkerPool() {
  Close();
}

bool WorkerPool::Submit(Task task) {
  ThreadList finished;
  bool accepted = true;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    finished.swap(retired_);
    queue_.push_back(std::move(task));
    // Idle threads will take the queued tasks; start one more only when the
    // queue outgrows them.
    if (queue_.size() > idle_ && threads_.size() < max_workers_) {
      try {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        *self = std::thread([this, self] { Run(self); });
        ++live_;
      } catch (const std::system_error& e) {
        threads_.pop_back();
        if (threads_.empty()) {
          queue_.pop_back();
          accepted = false;
        }
        log::Default().Error("http: cannot start worker thread", {{"err", e.what()}});
      }
    }
  }
  if (accepted) cv_.notify_one();
  for (auto& t : finished) t.join();
  return accepted;
}

void WorkerPool::Close() {
  ThreadList all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.splice(all.end(), threads_);
    all.splice(all.end(), retired_);
  }
  cv_.notify_all();
  for (auto& t : all) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void WorkerPool::Abandon() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  // Destroyed here, outside the lock: a task's captures may do work as they go.
  dropped.clear();
}

bool WorkerPool::WaitStopped(const ctx::Context& ctx) {
  bool ended = false;
  auto registration = ctx.OnCancel([this, &ended] {
    std::lock_guard lock(mu_);
    ended = true;
    stopped_cv_.notify_all();
  });
  bool stopped = false;
  {
    std::unique_lock lock(mu_);
    stopped_cv_.wait(lock, [&] { return (closed_ && live_ == 0) || ended; });
    stopped = closed_ && live_ == 0;
  }
  registration.Reset();  // outside mu_: it may wait for the callback above
  return stopped;
}

std::size_t WorkerPool::ThreadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::Run(ThreadList::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log::Default().Error("http: worker task failed", {{"err", e.what()}});
      } catch (...) {
        log::Default().Error("http: worker task failed", {{"err", "unknown exception"}});
      }
      task = nullptr;  // its captures may be heavy; release them outside the lock
      lock.lock();
      continue;
    }
    if (closed_) {
      --live_;
      stopped_cv_.notify_all();
      return;
    }
    ++idle_;
    const auto woke = cv_.wait_for(lock, idle_retire_);
    --idle_;
    if (woke == std::cv_status::timeout && queue_.empty() && !closed_) {
      // Hand this thread's handle to whoever joins next (Close cannot have
      // taken it: it sets closed_ under the same lock).
      retired_.splice(retired_.end(), threads_, self);
      --live_;
      return;
    }
  }
}

}  // namespace ovrin::http
