#pragma once

// Receipts of accepted memory writes: what became of a write that was
// answered before it ran. Kept in this process only, bounded in number and
// in age, the oldest going first.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/time/time.hpp"

namespace ovrin::service::writes {

inline constexpr std::string_view kWriteQueued = "queued";
inline constexpr std::string_view kWriteRunning = "running";
inline constexpr std::string_view kWriteDone = "done";
inline constexpr std::string_view kWriteFailed = "failed";

enum class WriteKind { kContent, kIngest };

struct WriteReceipt {
  std::string WriteID;
  std::string TenantID;
  WriteKind Kind = WriteKind::kContent;
  std::string Status{kWriteQueued};
  // Content writes: the memory written (none when reconciliation learnt
  // nothing new) and how: "created", "reconciled" or "unchanged".
  std::string MemoryID;
  std::string Outcome;
  // Ingests: the pipeline's status. Both kinds: what the write changed.
  std::string IngestStatus;
  std::vector<std::string> Added;    // new memories
  std::vector<std::string> Updated;  // successors written in place of older memories
  std::vector<std::string> Deleted;
  std::string Error;  // a failed write's error, as a client may read it
  timeutil::Time AcceptedAt, StartedAt, FinishedAt;

  [[nodiscard]] bool Finished() const { return Status == kWriteDone || Status == kWriteFailed; }
};

// {"write_id", "kind", "status", "memory_id", "outcome", "ingest_status",
//  "memories_added", "memories_updated", "memories_deleted", "error",
//  "accepted_at", "started_at", "finished_at"}; what does not apply is left out.
void WriteJSON(json::Writer& w, const WriteReceipt& r);

struct WriteReceiptOptions {
  std::size_t max = 100000;                      // receipts kept at most (at least 1)
  std::chrono::nanoseconds ttl = std::chrono::hours(1);  // from acceptance
  std::function<timeutil::Time()> now;           // null: the system clock
};

class WriteReceipts {
 public:
  explicit WriteReceipts(WriteReceiptOptions options = {});

  // A new "queued" receipt for the tenant; its write ID.
  errors::Result<std::string> Accept(std::string_view tenantID, WriteKind kind);
  // The write was not queued after all.
  void Forget(std::string_view writeID);
  void Start(std::string_view writeID);
  // Marks the write finished: record fills in the outcome (Error non-empty
  // makes it "failed", else "done"). A receipt already gone stays gone.
  void Finish(std::string_view writeID, const std::function<void(WriteReceipt&)>& record);

  // The tenant's receipt; another tenant's is as absent as an unknown one.
  std::optional<WriteReceipt> Get(std::string_view tenantID, std::string_view writeID);
  [[nodiscard]] std::size_t Size() const;
  // Entries of the eviction order, forgotten receipts' included: what the
  // order costs beside the receipts themselves.
  [[nodiscard]] std::size_t OrderLength() const;

 private:
  timeutil::Time now() const;
  void evictLocked(timeutil::Time now);
  [[nodiscard]] bool expired(const WriteReceipt& r, timeutil::Time now) const;

  const std::size_t max_;
  const std::chrono::nanoseconds ttl_;
  const std::function<timeutil::Time()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, WriteReceipt> byID_;
  std::deque<std::string> order_;  // write IDs of the receipts kept, oldest first
};

}  // namespace ovrin::service::writes
