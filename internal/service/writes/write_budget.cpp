#include "internal/service/writes/write_budget.hpp"

#include <algorithm>

namespace ovrin::service::writes {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The bookkeeping of one write whatever its size: its receipt, its task and
// the small records around it.
constexpr std::uint64_t kFixedWriteCost = 2048;

}  // namespace

WriteBudget::WriteBudget(WriteBudgetOptions options)
    : total_(std::max<std::uint64_t>(options.total_bytes, 1)),
      tenant_(options.tenant_bytes == 0 ? std::max<std::uint64_t>(total_ / 2, 1)
                                        : std::min(options.tenant_bytes, total_)) {}

std::shared_ptr<WriteBudget> WriteBudget::New(WriteBudgetOptions options) {
  return std::shared_ptr<WriteBudget>(new WriteBudget(options));
}

WriteBudget::Lease WriteBudget::Reserve(const std::string& tenant, std::uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    const auto it = by_tenant_.find(tenant);
    const std::uint64_t mine = it == by_tenant_.end() ? 0 : it->second;
    const bool fits = bytes <= total_ - held_ && bytes <= tenant_ - std::min(mine, tenant_);
    if (!fits && held_ != 0) return nullptr;
    held_ += bytes;
    if (it == by_tenant_.end()) {
      by_tenant_.emplace(tenant, bytes);
    } else {
      it->second += bytes;
    }
  }
  // The lease keeps the budget alive: a write may outlive whoever built it.
  struct Held {
    std::shared_ptr<WriteBudget> budget;
    std::string tenant;
    std::uint64_t bytes;
    ~Held() { budget->release(tenant, bytes); }
  };
  // Made in place: a temporary Held would give the bytes back as it goes.
  return std::shared_ptr<const Held>(new Held{shared_from_this(), tenant, bytes});
}

void WriteBudget::release(const std::string& tenant, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= std::min(held_, bytes);
  const auto it = by_tenant_.find(tenant);
  if (it == by_tenant_.end()) return;
  it->second -= std::min(it->second, bytes);
  if (it->second == 0) by_tenant_.erase(it);
}

std::uint64_t WriteBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::uint64_t WriteBudget::HeldBy(const std::string& tenant) const {
  std::lock_guard lock(mu_);
  const auto it = by_tenant_.find(tenant);
  return it == by_tenant_.end() ? 0 : it->second;
}

std::uint64_t WriteBudget::DefaultTotal(std::uint64_t physical_bytes) {
  return std::clamp<std::uint64_t>(physical_bytes / 8, 16 * kMiB, 256 * kMiB);
}

std::uint64_t AcceptedWriteCost(std::uint64_t payload_bytes) { return 3 * payload_bytes + kFixedWriteCost; }

}  // namespace ovrin::service::writes
