#include "internal/platform/log/buffered_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <limits>

namespace ovrin::log {

namespace detail {

struct LineMark {
  std::int64_t stamp;  // monotonic nanoseconds, taken under the buffer's lock
  std::size_t size;
};

// One thread's lines for one writer.
struct ThreadLines {
  std::mutex mu;  // between the thread and the writer only
  std::string text;              // guarded by mu
  std::vector<LineMark> marks;   // guarded by mu
  std::atomic<bool> thread_gone{false};
  std::atomic<bool> writer_gone{false};
  // Taken by the writer and not all written yet; the writer's alone.
  std::string taken_text;
  std::vector<LineMark> taken_marks;
  std::size_t next_mark = 0;
  std::size_t next_offset = 0;

  [[nodiscard]] bool TakenWritten() const { return next_mark == taken_marks.size(); }
};

}  // namespace detail

namespace {

using detail::LineMark;
using detail::ThreadLines;

// Under load the writer waits this long between passes, so that one write
// carries the lines of many requests; an idle writer is woken at once.
constexpr auto kGather = std::chrono::milliseconds(1);
// Buffers grown past this by a burst are given back after it.
constexpr std::size_t kKeepCapacity = std::size_t{16} << 10;
constexpr std::size_t kRegularFileWrite = std::size_t{64} << 10;

std::int64_t Stamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::size_t MaxWrite(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return kRegularFileWrite;
  return PIPE_BUF;
}

std::uint64_t NextWriterID() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// This thread's buffers, one per writer it has logged to.
struct ThreadSlots {
  struct Slot {
    std::uint64_t writer_id;
    std::shared_ptr<ThreadLines> lines;
  };
  std::vector<Slot> slots;
  ThreadSlots() = default;
  ThreadSlots(const ThreadSlots&) = delete;
  ThreadSlots& operator=(const ThreadSlots&) = delete;
  ~ThreadSlots();
};

// Set once this thread's slots are destroyed at its exit: a line logged
// after that (from another thread-local's destructor) is written directly.
thread_local bool slots_gone = false;
thread_local ThreadSlots thread_slots;

ThreadSlots::~ThreadSlots() {
  slots_gone = true;
  for (auto& s : slots) s.lines->thread_gone.store(true, std::memory_order_release);
}

// Every writer alive, for FlushAll. Never destroyed: exit handlers use it
// after static destructors may have begun.
std::mutex& RegistryMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<BufferedWriter*>& Registry() {
  static auto* writers = new std::vector<BufferedWriter*>;
  return *writers;
}

}  // namespace

void FlushAll() {
  std::lock_guard lock(RegistryMu());
  for (BufferedWriter* w : Registry()) w->Flush();
}

BufferedWriter::BufferedWriter(int fd) : fd_(fd), max_write_(MaxWrite(fd)), id_(NextWriterID()) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] {
    std::atexit(FlushAll);
    std::at_quick_exit(FlushAll);
  });
  writer_ = std::thread([this] { Run(); });
  std::lock_guard lock(RegistryMu());
  Registry().push_back(this);
}

BufferedWriter::~BufferedWriter() {
  {
    std::lock_guard lock(RegistryMu());
    std::erase(Registry(), this);
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_cv_.notify_one();
  writer_.join();
  std::lock_guard lock(buffers_mu_);
  for (auto& b : buffers_) b->writer_gone.store(true, std::memory_order_release);
}

ThreadLines& BufferedWriter::ThisThreadsBuffer() {
  auto& slots = thread_slots.slots;
  for (auto& s : slots) {
    if (s.writer_id == id_) return *s.lines;
  }
  // First line of this thread here: forget the buffers of writers gone.
  std::erase_if(slots, [](const ThreadSlots::Slot& s) { return s.lines->writer_gone.load(std::memory_order_acquire); });
  auto lines = std::make_shared<ThreadLines>();
  {
    std::lock_guard lock(buffers_mu_);
    buffers_.push_back(lines);
    ++buffers_generation_;
  }
  slots.push_back({id_, lines});
  return *lines;
}

void BufferedWriter::Append(std::string_view line) {
  if (slots_gone) {
    detail::WriteAll(fd_, line);
    return;
  }
  ThreadLines& lines = ThisThreadsBuffer();
  std::size_t backlog = 0;
  {
    std::lock_guard lock(lines.mu);
    lines.marks.push_back({Stamp(), line.size()});
    lines.text.append(line);
    backlog = lines.text.size();
  }
  // Pairs with the writer's store before its last look at the buffers:
  // either it sees this line, or this thread sees it asleep.
  if (sleeping_.load(std::memory_order_seq_cst)) Wake();
  if (backlog > kThreadBacklog) Flush();
}

void BufferedWriter::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  wake_cv_.notify_one();
}

void BufferedWriter::Flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = ++flush_requested_;
  wake_cv_.notify_one();
  flushed_cv_.wait(lock, [&] { return flushed_ >= ticket; });
}

void BufferedWriter::Run() {
  std::unique_lock lock(mu_);
  const auto asked = [this] { return stopping_ || flush_requested_ > flushed_; };
  for (;;) {
    // A flush asked before this pass began is answered by it: every line
    // appended before the ask is stamped before the pass's cut-off.
    const std::uint64_t ticket = flush_requested_;
    const bool final = stopping_;
    lock.unlock();
    const bool found = WriteOnePass(final);
    lock.lock();
    if (ticket > flushed_) {
      flushed_ = ticket;
      flushed_cv_.notify_all();
    }
    if (final) return;
    if (found) {
      wake_cv_.wait_for(lock, kGather, asked);
      continue;
    }
    woken_ = false;
    sleeping_.store(true, std::memory_order_seq_cst);
    lock.unlock();
    const bool pending = AnyPending();
    lock.lock();
    if (!pending) wake_cv_.wait(lock, [&] { return woken_ || asked(); });
    sleeping_.store(false, std::memory_order_relaxed);
  }
}

bool BufferedWriter::AnyPending() {
  for (auto& b : snapshot_) {
    std::lock_guard lock(b->mu);
    if (!b->marks.empty()) return true;
  }
  // A thread that logged here for the first time is not in the snapshot.
  std::lock_guard lock(buffers_mu_);
  return buffers_generation_ != snapshot_generation_;
}

bool BufferedWriter::WriteOnePass(bool final) {
  {
    std::lock_guard lock(buffers_mu_);
    if (snapshot_generation_ != buffers_generation_) {
      snapshot_ = buffers_;
      snapshot_generation_ = buffers_generation_;
    }
  }
  // Taken before any buffer is: a line stamped earlier is in its buffer by now.
  const std::int64_t cutoff = final ? std::numeric_limits<std::int64_t>::max() : Stamp();
  bool found = false;
  for (auto& b : snapshot_) {
    std::lock_guard lock(b->mu);
    if (b->marks.empty()) continue;
    found = true;
    if (b->TakenWritten()) {
      b->taken_text.clear();
      b->taken_marks.clear();
      b->next_mark = 0;
      b->next_offset = 0;
      std::swap(b->text, b->taken_text);
      std::swap(b->marks, b->taken_marks);
    } else {
      b->taken_text.append(b->text);
      b->taken_marks.insert(b->taken_marks.end(), b->marks.begin(), b->marks.end());
      b->text.clear();
      b->marks.clear();
    }
  }
  for (auto& b : snapshot_) found = found || !b->TakenWritten();

  // Merge the buffers by stamp, up to the cut-off.
  const auto due = [cutoff](const ThreadLines& b) {
    return !b.TakenWritten() && b.taken_marks[b.next_mark].stamp < cutoff;
  };
  heap_.clear();
  for (std::size_t i = 0; i < snapshot_.size(); ++i) {
    if (due(*snapshot_[i])) heap_.emplace_back(snapshot_[i]->taken_marks[snapshot_[i]->next_mark].stamp, i);
  }
  std::make_heap(heap_.begin(), heap_.end(), std::greater<>{});
  batch_.clear();
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    const std::size_t i = heap_.back().second;
    heap_.pop_back();
    ThreadLines& b = *snapshot_[i];
    const std::size_t size = b.taken_marks[b.next_mark].size;
    if (!batch_.empty() && batch_.size() + size > max_write_) {
      detail::WriteAll(fd_, batch_);
      batch_.clear();
    }
    batch_.append(b.taken_text, b.next_offset, size);
    b.next_offset += size;
    ++b.next_mark;
    if (due(b)) {
      heap_.emplace_back(b.taken_marks[b.next_mark].stamp, i);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
    }
  }
  if (!batch_.empty()) detail::WriteAll(fd_, batch_);
  if (batch_.capacity() > kKeepCapacity) std::string().swap(batch_);

  // Give back what a burst grew, and forget the buffers of threads that
  // ended once all their lines are out.
  bool forget = false;
  for (auto& b : snapshot_) {
    if (!b->TakenWritten()) continue;
    if (b->taken_text.capacity() > kKeepCapacity) {
      std::string().swap(b->taken_text);
      std::vector<LineMark>().swap(b->taken_marks);
      b->next_mark = 0;
      b->next_offset = 0;
    }
    if (b->thread_gone.load(std::memory_order_acquire)) {
      std::lock_guard lock(b->mu);
      forget = forget || b->marks.empty();
    }
  }
  if (forget) {
    std::lock_guard lock(buffers_mu_);
    std::erase_if(buffers_, [](const std::shared_ptr<ThreadLines>& b) {
      if (!b->thread_gone.load(std::memory_order_acquire) || !b->TakenWritten()) return false;
      std::lock_guard lines_lock(b->mu);
      return b->marks.empty();
    });
    ++buffers_generation_;
  }
  return found;
}

}  // namespace ovrin::log
