#include "internal/handler/stream_budget.hpp"

#include <algorithm>

namespace ovrin::handler {

bool StreamBudget::Acquire(const ctx::Context& ctx, std::size_t bytes, std::chrono::nanoseconds wait) {
  bytes = std::min(bytes, capacity_);
  // The context's end wakes the waiter: taking the lock first means the
  // wake-up cannot fall between the waiter's check and its sleep.
  const ctx::CancelRegistration woken = ctx.OnCancel([this] {
    const std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  const bool room = freed_.wait_for(lock, wait, [&] { return ctx.Done() || used_ + bytes <= capacity_; });
  if (!room || ctx.Done()) return false;
  used_ += bytes;
  return true;
}

void StreamBudget::Release(std::size_t bytes) {
  {
    const std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
  }
  freed_.notify_all();
}

std::size_t StreamBudget::InUse() const {
  const std::lock_guard lock(mu_);
  return used_;
}

bool StreamLease::Renew(const ctx::Context& ctx, std::size_t bytes, std::chrono::nanoseconds wait) {
  Release();
  if (!budget_->Acquire(ctx, bytes, wait)) return false;
  held_ = std::min(bytes, budget_->Capacity());
  return true;
}

void StreamLease::Release() {
  if (held_ == 0) return;
  budget_->Release(std::exchange(held_, 0));
}

StreamBudget& sharedStreamBudget() {
  // Room for 32 stalled streams at a full piece each.
  static StreamBudget budget(32 * kStreamPieceBytes);
  return budget;
}

}  // namespace ovrin::handler
