#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ovrin::log {

namespace detail {
// Writes the whole of data to fd, going on after a signal; a stream that
// fails is left, as there is nowhere to report it.
void WriteAll(int fd, std::string_view data);
struct ThreadLines;
}  // namespace detail

// Whole lines for one file descriptor from many threads, without a lock
// they share: each thread appends to a buffer of its own, and a writer
// thread owned here takes the buffers in turn and writes their lines.
//
// Lines come out in the order they were appended, across threads too: each
// is stamped with the monotonic clock as it enters its buffer, and the
// writer merges the buffers by stamp, holding back the few stamped after
// its pass began until the next pass has what came before them. Lines are
// never split: each write holds whole lines, at most a pipe's atomic size
// unless the descriptor is a regular file (whose writes never interleave).
//
// A line is written soon after Append returns (at once when the writer is
// idle; under load within about a millisecond, so that one write carries
// many lines), not before: call Flush to wait for it. Destruction writes
// whatever is left; FlushAll serves exits that skip destructors, and runs
// on exit() and quick_exit() by itself. A thread whose unwritten lines pass
// kThreadBacklog waits for them to be written, so a stalled descriptor
// slows its loggers instead of growing their buffers without bound.
class BufferedWriter {
 public:
  static constexpr std::size_t kThreadBacklog = std::size_t{1} << 20;

  explicit BufferedWriter(int fd);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;
  ~BufferedWriter();

  // Queues one line, its trailing line break included.
  void Append(std::string_view line);
  // Returns once every line appended before the call has been written.
  void Flush();

 private:
  detail::ThreadLines& ThisThreadsBuffer();
  void Run();
  // Takes every buffer's lines and writes those stamped before the pass
  // began (all of them when final). True when it found any line.
  bool WriteOnePass(bool final);
  bool AnyPending();
  void Wake();

  const int fd_;
  const std::size_t max_write_;
  const std::uint64_t id_;  // tells this writer apart in threads' lists of buffers

  std::mutex buffers_mu_;  // guards buffers_; taken when a thread first logs here
  std::vector<std::shared_ptr<detail::ThreadLines>> buffers_;
  std::uint64_t buffers_generation_ = 0;

  std::mutex mu_;  // guards the fields below; never taken on Append's usual path
  std::condition_variable wake_cv_;
  std::condition_variable flushed_cv_;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flushed_ = 0;
  bool woken_ = false;
  bool stopping_ = false;
  // Set while the writer sleeps with nothing to write: the one thing an
  // appending thread reads to learn that it must wake it.
  std::atomic<bool> sleeping_{false};

  // The writer's own (touched by the writer thread only).
  std::vector<std::shared_ptr<detail::ThreadLines>> snapshot_;
  std::uint64_t snapshot_generation_ = ~std::uint64_t{0};
  std::vector<std::pair<std::int64_t, std::size_t>> heap_;  // (stamp, index in snapshot_)
  std::string batch_;

  std::thread writer_;
};

// Writes out every BufferedWriter alive.
void FlushAll();

}  // namespace ovrin::log
