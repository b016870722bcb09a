/*
 * Turns the first SIGINT or SIGTERM into a callback on a dedicated thread. The signals have to be
 * blocked beforehand, so that they stay pending for the signalfd instead of ending the process.
 * The thread polls that descriptor together with an eventfd, which Cancel writes to end the wait;
 * the destructor cancels, joins and only then closes both.
 */
#include "cmd/ovrin-server/signal_task.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace ovrin::server {

namespace {

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockShutdownSignals() {
  const sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalTask::SignalTask(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
  const sigset_t set = ShutdownSignals();
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

SignalTask::~SignalTask() {
  Cancel();
  Wait();
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void SignalTask::Cancel() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

void SignalTask::Wait() {
  if (thread_.joinable()) thread_.join();
}

void SignalTask::Run() {
  std::array<pollfd, 2> fds{{{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
    // Looked at first, so a cancel that arrives together with a signal wins and on_signal does not
    // run.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      signalled_ = true;
      on_signal_(static_cast<int>(info.ssi_signo));
      return;
    }
  }
}

}  // namespace ovrin::server
