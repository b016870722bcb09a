#include "internal/platform/sql/sqlite/writer.hpp"

#include <algorithm>

namespace ovrin::sql::sqlite {

struct Writer::Batch {
  std::size_t units = 0;
  bool done = false;
  errors::Status outcome;
};

Writer::~Writer() {
  std::unique_lock lock(mu_);
  if (open_) {
    busy_ = true;
    CommitLocked(lock);
  }
}

Writer::Unit::Unit(Unit&& other) noexcept : writer_(other.writer_), batch_(std::move(other.batch_)) {
  other.writer_ = nullptr;
}

Writer::Unit& Writer::Unit::operator=(Unit&& other) noexcept {
  if (this != &other) {
    if (writer_ != nullptr) (void)Finish(false);
    writer_ = other.writer_;
    batch_ = std::move(other.batch_);
    other.writer_ = nullptr;
  }
  return *this;
}

Writer::Unit::~Unit() {
  if (writer_ != nullptr) (void)Finish(false);
}

errors::Status Writer::Unit::Finish(bool durable) {
  if (writer_ == nullptr) return errors::Fail("sqlite: write unit already finished");
  Writer* w = writer_;
  writer_ = nullptr;
  auto batch = std::move(batch_);
  return w->Release(batch, durable);
}

void Writer::HandOverLocked() {
  owner_ = {};
  if (queue_.empty()) {
    busy_ = false;
    return;
  }
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;  // busy_ stays set: the connection passes straight on
  next->cv.notify_one();
}

errors::Result<Writer::Unit> Writer::Acquire(const ctx::Context& ctx) {
  // Declared in this order so that the lock is let go first, then the
  // wake-up is withdrawn, and only then does the waiter it points to go.
  Waiter me;
  ctx::CancelRegistration wake;
  std::unique_lock lock(mu_);
  if (busy_ && owner_ == std::this_thread::get_id()) {
    return errors::Fail("sqlite: a write waits for a transaction its own thread holds");
  }
  if (auto err = ctx.Err()) return errors::Fail(*err);
  if (busy_ || !queue_.empty()) {
    queue_.push_back(&me);
    bool registered = false;
    while (!me.granted) {
      if (auto err = ctx.Err()) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
        return errors::Fail(*err);
      }
      if (!registered) {
        registered = true;
        lock.unlock();
        wake = ctx.OnCancel([this, &me] {
          { std::lock_guard guard(mu_); }
          me.cv.notify_one();
        });
        lock.lock();
        continue;
      }
      me.cv.wait(lock);
    }
  } else {
    busy_ = true;
  }
  owner_ = std::this_thread::get_id();
  if (!open_) {
    lock.unlock();
    // IMMEDIATE: the write lock now, so no statement of the batch can meet
    // SQLITE_BUSY half-way (the flock on the directory keeps other
    // processes away; the busy timeout covers a checkpoint or a backup).
    auto st = handle_->Script("BEGIN IMMEDIATE");
    lock.lock();
    if (!st) {
      HandOverLocked();
      return errors::Fail(errors::Wrap("begin write transaction", st.error()));
    }
    open_ = std::make_shared<Batch>();
  }
  ++open_->units;
  return Unit(this, open_);
}

errors::Status Writer::Release(const std::shared_ptr<Batch>& batch, bool durable) {
  std::unique_lock lock(mu_);
  if (open_ && sqlite3_get_autocommit(handle_->raw()) != 0) {
    // SQLite ended the transaction itself (an I/O error, a full disk): the
    // batch's changes are gone.
    open_->done = true;
    open_->outcome = errors::Fail("sqlite: the write transaction was rolled back by an earlier failure");
    open_.reset();
    done_cv_.notify_all();
  }
  // Whoever waits now goes into this batch; with nobody waiting it is
  // committed, and whoever comes during the commit goes into the next.
  if (open_ && (queue_.empty() || open_->units >= kMaxBatch)) CommitLocked(lock);
  HandOverLocked();
  if (!durable) return {};
  done_cv_.wait(lock, [&] { return batch->done; });
  return batch->outcome;
}

void Writer::CommitLocked(std::unique_lock<std::mutex>& lock) {
  auto batch = std::move(open_);
  lock.unlock();
  auto st = handle_->Script("COMMIT");
  if (!st && sqlite3_get_autocommit(handle_->raw()) == 0) (void)handle_->Script("ROLLBACK");
  lock.lock();
  ++stats_.batches;
  stats_.units += batch->units;
  batch->done = true;
  batch->outcome = st ? errors::Status{} : errors::Fail(errors::Wrap("commit", st.error()));
  done_cv_.notify_all();
}

Writer::Stats Writer::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.waiting = queue_.size();
  return s;
}

}  // namespace ovrin::sql::sqlite
