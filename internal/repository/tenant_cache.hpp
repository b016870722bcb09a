#pragma once

// A tenant repository that remembers active tenant rows for a short time.
// Every tenant-scoped request reads its tenant row; on a busy service that
// read is most of the control plane's work and a round trip per request.
// Only rows in the "active" state are remembered, so a tenant that appears
// or becomes active is seen at once; one deleted outside this
// process is refused at most `ttl` later. Writes through this repository
// forget the row they touch.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "internal/repository/repository.hpp"

namespace ovrin::repository {

struct TenantCacheOptions {
  std::chrono::nanoseconds ttl{std::chrono::seconds(1)};  // 0 or less: nothing is remembered
  std::size_t max_entries = 10000;
  std::function<std::chrono::steady_clock::time_point()> now{};  // default: the steady clock
};

// Returns `inner` itself when the options remember nothing.
std::shared_ptr<TenantRepo> NewCachedTenantRepo(std::shared_ptr<TenantRepo> inner, TenantCacheOptions options);

}  // namespace ovrin::repository
