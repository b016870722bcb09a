/*
 * Counts connections against a shared limit and hands out permits that give themselves back. Take
 * tries the count, then the make-room hook, then sleeps until epoch_ moves, which Give and Notify
 * bring about. mu_ guards changes to the count, the epoch and the hook.
 */
#include "internal/platform/sql/conn_budget.hpp"

namespace ovrin::sql {

ConnBudget::Permit& ConnBudget::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = std::move(other.budget_);
  }
  return *this;
}

void ConnBudget::Permit::Reset() {
  // Emptying budget_ first makes a second Reset do nothing, and the local pointer keeps the budget
  // alive through Give.
  if (auto budget = std::move(budget_)) budget->Give();
}

std::shared_ptr<ConnBudget> ConnBudget::New(int limit) {
  return std::shared_ptr<ConnBudget>(new ConnBudget(limit));
}

bool ConnBudget::TryTakeLocked() {
  if (in_use_ >= limit_) return false;
  ++in_use_;
  return true;
}

errors::Result<ConnBudget::Permit> ConnBudget::Take(const ctx::Context& ctx) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    if (TryTakeLocked()) return Permit(shared_from_this());
    // Counted as a waiter before looking for room: a connection that goes
    // idle from here on bumps the epoch, so none is missed between the look
    // and the wait.
    ++waiters_;
    seen = epoch_;
  }
  struct Leave {
    std::atomic<int>& waiters;
    ~Leave() { --waiters; }
  } leave{waiters_};

  // Another taker may get the freed permit first: with a limit of 4, in_use_ falls to 3 and is
  // back at 4 here. Give also moved epoch_ past seen, so the wait below ends at once.
  if (CallMakeRoom()) {
    std::lock_guard lock(mu_);
    if (TryTakeLocked()) return Permit(shared_from_this());
  }
  // Set up outside the lock: a context that has ended already runs the
  // callback at once, on this thread.
  ctx::CancelRegistration wake = ctx.OnCancel([this] {
    { std::lock_guard guard(mu_); }
    // Passing through mu_ first keeps this from falling between a waiter's check of ctx and its
    // sleep.
    cv_.notify_all();
  });
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return epoch_ != seen || ctx.Done(); });
    changed = epoch_ != seen;
  }
  wake.Reset();
  if (changed) return Permit{};
  return errors::Fail(LimitError(ctx.Err().value_or(ctx::ErrCanceled)));
}

errors::Error ConnBudget::LimitError(const errors::Error& cause) const {
  return errors::Error::WithDetail("waiting for a free connection: " + cause.Message(), ConnLimitReached{limit_},
                                   cause);
}

void ConnBudget::Give() {
  {
    std::lock_guard lock(mu_);
    --in_use_;
    ++epoch_;
  }
  if (waiters_.load() > 0) cv_.notify_all();
}

void ConnBudget::Notify() {
  if (waiters_.load() == 0) return;
  {
    std::lock_guard lock(mu_);
    ++epoch_;
  }
  cv_.notify_all();
}

bool ConnBudget::CallMakeRoom() {
  std::shared_ptr<const MakeRoom> hook;
  {
    std::lock_guard lock(mu_);
    if (!make_room_) return false;
    hook = make_room_;
    ++make_room_calls_;
  }
  // Runs without mu_, because closing a connection gives its permit back through Give, which locks
  // it.
  const bool made = (*hook)();
  {
    std::lock_guard lock(mu_);
    if (--make_room_calls_ == 0) make_room_done_.notify_all();
  }
  return made;
}

void ConnBudget::SetMakeRoom(MakeRoom fn) {
  auto hook = fn ? std::make_shared<const MakeRoom>(std::move(fn)) : nullptr;
  std::lock_guard lock(mu_);
  make_room_ = std::move(hook);
}

void ConnBudget::ClearMakeRoom() {
  std::unique_lock lock(mu_);
  make_room_.reset();
  // Waiting releases mu_, so running calls can count themselves out, while new ones find no hook.
  make_room_done_.wait(lock, [this] { return make_room_calls_ == 0; });
}


}  // namespace ovrin::sql
