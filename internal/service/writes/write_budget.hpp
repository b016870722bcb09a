#pragma once

// The memory that accepted writes may hold between their answer and their
// end, in bytes. A queue bounded in writes alone lets a few writes with huge
// bodies take the process down (and every write queued with it); each
// accepted write therefore reserves what it will hold, and gives it back when
// it is carried out. One tenant may hold at most its share, so that a tenant
// flooding the service with large writes leaves room for the others.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ovrin::service::writes {

struct WriteBudgetOptions {
  std::uint64_t total_bytes = std::uint64_t{256} << 20;
  // What one tenant may hold; 0 means half of total_bytes.
  std::uint64_t tenant_bytes = 0;
};

class WriteBudget : public std::enable_shared_from_this<WriteBudget> {
 public:
  // The bytes of one write, held until the last copy of the lease goes.
  using Lease = std::shared_ptr<const void>;

  static std::shared_ptr<WriteBudget> New(WriteBudgetOptions options);

  // A lease on bytes for tenant, or null when they would take the total or
  // the tenant's share past its bound. A write larger than the share is let
  // in only while nothing at all is held, so that it is not refused forever.
  [[nodiscard]] Lease Reserve(const std::string& tenant, std::uint64_t bytes);

  [[nodiscard]] std::uint64_t Held() const;
  [[nodiscard]] std::uint64_t HeldBy(const std::string& tenant) const;
  [[nodiscard]] std::uint64_t Total() const { return total_; }
  [[nodiscard]] std::uint64_t TenantShare() const { return tenant_; }

  // The part of a machine's memory given to accepted writes by default:
  // an eighth, at least 16 MiB and at most 256 MiB.
  static std::uint64_t DefaultTotal(std::uint64_t physical_bytes);

 private:
  explicit WriteBudget(WriteBudgetOptions options);
  void release(const std::string& tenant, std::uint64_t bytes);

  const std::uint64_t total_;
  const std::uint64_t tenant_;
  mutable std::mutex mu_;
  std::uint64_t held_ = 0;
  std::unordered_map<std::string, std::uint64_t> by_tenant_;
};

// What an accepted write holds in memory for the texts it carries
// (payload_bytes: its content, tags, metadata and messages together): the
// texts themselves, the copies made while it is stored (the record, the
// statement's parameters, the bytes on their way to the database) and a
// fixed part for its bookkeeping.
std::uint64_t AcceptedWriteCost(std::uint64_t payload_bytes);

}  // namespace ovrin::service::writes
