#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace ovrin::server {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it
// starts later; call first thing in main, before any thread exists.
void BlockShutdownSignals();

// Waits on its own thread for the first SIGINT or SIGTERM and then runs
// on_signal(signal number) there. Later signals are ignored: they stay
// blocked, so a second Ctrl-C cannot cut the shutdown short.
class SignalTask {
 public:
  explicit SignalTask(std::function<void(int)> on_signal);
  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;
  ~SignalTask();

  // Ends the wait without a signal (when the process ends for another reason).
  void Cancel();
  // Waits until the task has ended, its shutdown sequence included.
  void Wait();
  // Whether a signal arrived (set before the shutdown sequence starts).
  [[nodiscard]] bool Signalled() const { return signalled_.load(); }

 private:
  void Run();

  std::function<void(int)> on_signal_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> signalled_{false};
  std::thread thread_;
};

}  // namespace ovrin::server
