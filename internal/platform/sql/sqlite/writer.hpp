#pragma once

// The one connection that writes a database file, shared by every
// connection of ours to that file, with group commit.
//
// A write (a statement, a script, or a whole transaction of a caller) is a
// unit: its thread takes the write connection, runs its statements inside
// the transaction the writer has open, and gives the connection back. The
// transaction is committed when no other unit waits for the connection (or
// a batch has grown large), so every unit that arrived while the last
// commit was syncing goes into the next one: one fsync for all of them, and
// no unit waits for a timer. A unit that changed something returns only
// once its batch is durable, with the commit's outcome.
//
// A caller's transaction is a savepoint inside the batch: its rollback
// undoes only its own work. A statement that fails on a constraint undoes
// only itself. A failure that makes SQLite roll back the whole transaction
// (a full disk, an I/O error) fails every unit of the batch still waiting.
//
// Running write statements are not interrupted on cancellation: SQLite
// would roll back the whole batch, other callers' writes with it. A
// cancelled caller gives up while waiting for the connection and before
// each statement.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/sql/sqlite/handle.hpp"

namespace ovrin::sql::sqlite {

class Writer {
 public:
  // The units committed together at most; more waiting start the next batch.
  static constexpr std::size_t kMaxBatch = 256;

  explicit Writer(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  struct Batch;
  // A unit holding the write connection; Finish gives it back.
  class Unit {
   public:
    Unit() = default;
    Unit(Unit&& other) noexcept;
    Unit& operator=(Unit&& other) noexcept;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    ~Unit();  // an unfinished unit finishes without waiting

    [[nodiscard]] explicit operator bool() const { return writer_ != nullptr; }
    Handle& handle() const { return *writer_->handle_; }
    // Gives the connection back. With durable, waits until the batch holding
    // the unit's changes is committed and returns the commit's outcome.
    errors::Status Finish(bool durable);

   private:
    friend class Writer;
    Unit(Writer* w, std::shared_ptr<Batch> b) : writer_(w), batch_(std::move(b)) {}
    Writer* writer_ = nullptr;
    std::shared_ptr<Batch> batch_;
  };

  // Waits for the write connection (giving up when ctx ends) and opens a
  // batch when none is open. A thread that holds a unit already is refused:
  // it would wait for itself.
  errors::Result<Unit> Acquire(const ctx::Context& ctx);

  struct Stats {
    std::size_t batches = 0;  // commits made
    std::size_t units = 0;    // units that went into them
    std::size_t waiting = 0;  // units waiting for the connection now
  };
  [[nodiscard]] Stats GetStats() const;

 private:
  errors::Status Release(const std::shared_ptr<Batch>& batch, bool durable);
  // Commits the open batch; lock held on entry and exit, released while the
  // commit runs. Only the thread that holds the connection (busy_) calls it.
  void CommitLocked(std::unique_lock<std::mutex>& lock);

  // A unit waiting for the connection, woken alone when it is handed the
  // connection: no crowd of waiters wakes for each unit.
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  // Gives the connection to the first waiter, or frees it.
  void HandOverLocked();

  std::unique_ptr<Handle> handle_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;  // a batch was committed
  bool busy_ = false;                // a unit (or a commit) holds the connection
  std::thread::id owner_;            // the thread of that unit
  std::deque<Waiter*> queue_;        // waiting units, first come first
  std::shared_ptr<Batch> open_;      // the batch whose transaction is open
  Stats stats_;
};

}  // namespace ovrin::sql::sqlite
