#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"

namespace ovrin::sql {

// Found with err.As<ConnLimitReached>() on an operation that gave up
// waiting for a connection permit of a shared budget.
struct ConnLimitReached {
  int limit = 0;
};

// Permits to hold connections, shared by several Databases so that together
// they never have more than a limit of connections open to their servers. A
// connection holds its permit from before it is opened until after it is
// closed.
//
// At the limit a taker first asks the make-room hook to close an idle
// connection somewhere (which gives its permit back), and otherwise waits
// for a permit to come back or for a connection to go idle anywhere, as long
// as its context allows.
class ConnBudget : public std::enable_shared_from_this<ConnBudget> {
 public:
  // One connection's right to exist; given back when destroyed.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : budget_(std::move(other.budget_)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { Reset(); }
    void Reset();
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class ConnBudget;
    explicit Permit(std::shared_ptr<ConnBudget> budget) : budget_(std::move(budget)) {}
    std::shared_ptr<ConnBudget> budget_;
  };

  // Closes one idle connection somewhere to make room; false when there is
  // none. Called without any lock of the budget held.
  using MakeRoom = std::function<bool()>;

  static std::shared_ptr<ConnBudget> New(int limit);
  ConnBudget(const ConnBudget&) = delete;
  ConnBudget& operator=(const ConnBudget&) = delete;

  // A permit, when one is free or room could be made. Otherwise waits until
  // something changed and returns an empty permit: the caller looks again
  // (at its own idle connections first), and calls again. Fails, carrying
  // ConnLimitReached and the context's error, when ctx ends while waiting.
  errors::Result<Permit> Take(const ctx::Context& ctx);

  // A connection went idle somewhere: waiters look again. Cheap when no one
  // waits.
  void Notify();

  // The hook stays in force until ClearMakeRoom, which returns once no call
  // of it runs any more; never call that from inside the hook.
  void SetMakeRoom(MakeRoom fn);
  void ClearMakeRoom();

  [[nodiscard]] int Limit() const { return limit_; }
  [[nodiscard]] int InUse() const { return in_use_.load(); }
  // Every permit is taken (a hint: it may change at once).
  [[nodiscard]] bool Full() const { return in_use_.load() >= limit_; }
  // What a wait for a permit that ended with its context reports.
  [[nodiscard]] errors::Error LimitError(const errors::Error& cause) const;
  [[nodiscard]] int Waiters() const { return waiters_.load(); }

 private:
  explicit ConnBudget(int limit) : limit_(limit) {}
  void Give();
  bool TryTakeLocked();
  bool CallMakeRoom();

  const int limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> in_use_{0};  // changed under mu_, read anywhere
  std::uint64_t epoch_ = 0;  // bumped whenever a waiter should look again
  std::atomic<int> waiters_{0};
  std::shared_ptr<const MakeRoom> make_room_;
  int make_room_calls_ = 0;
  std::condition_variable make_room_done_;
};

}  // namespace ovrin::sql
