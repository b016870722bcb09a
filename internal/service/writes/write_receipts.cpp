/*
 * Keeps the receipts in a map by write ID, beside a queue of IDs in order of acceptance that
 * decides what is evicted first. A receipt is added by Accept, moved on by Start and Finish, and
 * read as a copy by Get; Forget takes back one whose write was not queued. Eviction runs inside
 * Accept and Get, not on a timer, and one mutex guards both containers. Updates to a receipt that
 * has gone are ignored.
 */
#include "internal/service/writes/write_receipts.hpp"

#include <algorithm>
#include <utility>

#include "internal/platform/uuid/uuid.hpp"

namespace ovrin::service::writes {

namespace {

std::chrono::nanoseconds sinceEpoch(const timeutil::Time& t) {
  return std::chrono::seconds(t.UnixSeconds()) + std::chrono::nanoseconds(t.Nanos());
}

void writeIDs(json::Writer& w, std::string_view key, const std::vector<std::string>& ids) {
  w.Key(key);
  w.BeginArray();
  for (const auto& id : ids) w.String(id);
  w.EndArray();
}

}  // namespace

void WriteJSON(json::Writer& w, const WriteReceipt& r) {
  w.BeginObject();
  w.Key("write_id");
  w.String(r.WriteID);
  w.Key("kind");
  w.String(r.Kind == WriteKind::kContent ? "content" : "ingest");
  w.Key("status");
  w.String(r.Status);
  // The three lists are written, even when empty, once the write has an outcome; before that, or
  // after a failure that recorded none, they are left out, so an empty list means that nothing
  // changed.
  const bool outcome = r.Kind == WriteKind::kContent ? !r.Outcome.empty() : !r.IngestStatus.empty();
  if (r.Kind == WriteKind::kContent && outcome) {
    if (!r.MemoryID.empty()) {
      w.Key("memory_id");
      w.String(r.MemoryID);
    }
    w.Key("outcome");
    w.String(r.Outcome);
  } else if (outcome) {
    w.Key("ingest_status");
    w.String(r.IngestStatus);
  }
  if (outcome) {
    writeIDs(w, "memories_added", r.Added);
    writeIDs(w, "memories_updated", r.Updated);
    writeIDs(w, "memories_deleted", r.Deleted);
  }
  if (!r.Error.empty()) {
    w.Key("error");
    w.String(r.Error);
  }
  w.Key("accepted_at");
  w.Time(r.AcceptedAt);
  if (!r.StartedAt.IsZero()) {
    w.Key("started_at");
    w.Time(r.StartedAt);
  }
  if (!r.FinishedAt.IsZero()) {
    w.Key("finished_at");
    w.Time(r.FinishedAt);
  }
  w.EndObject();
}

WriteReceipts::WriteReceipts(WriteReceiptOptions options)
    : max_(std::max<std::size_t>(options.max, 1)), ttl_(options.ttl), now_(std::move(options.now)) {}

timeutil::Time WriteReceipts::now() const { return now_ ? now_() : timeutil::Time::Now(); }

bool WriteReceipts::expired(const WriteReceipt& r, timeutil::Time now) const {
  // Age counts from acceptance, not from the finish, and a receipt exactly ttl_ old has already
  // expired.
  return sinceEpoch(now) - sinceEpoch(r.AcceptedAt) >= ttl_;
}

// The caller holds mu_. IDs whose receipt is gone are dropped in passing, and the walk ends at the
// first receipt within both bounds: with max_ 3 and four young receipts, one goes and the second
// stops it.
void WriteReceipts::evictLocked(timeutil::Time now) {
  while (!order_.empty()) {
    auto it = byID_.find(order_.front());
    if (it != byID_.end()) {
      if (byID_.size() <= max_ && !expired(it->second, now)) return;
      byID_.erase(it);
    }
    order_.pop_front();
  }
}

errors::Result<std::string> WriteReceipts::Accept(std::string_view tenantID, WriteKind kind) {
  auto id = uuid::NewV4();
  if (!id) return errors::Fail(errors::Wrap("write receipt", id.error()));
  WriteReceipt r;
  r.WriteID = *id;
  r.TenantID = std::string(tenantID);
  r.Kind = kind;
  r.AcceptedAt = now();
  std::lock_guard lock(mu_);
  byID_.emplace(*id, std::move(r));
  order_.push_back(*id);
  // The count bound cannot push out the receipt just added, since it is last in order and max_ is
  // at least 1.
  evictLocked(byID_.at(*id).AcceptedAt);
  return id;
}

void WriteReceipts::Forget(std::string_view writeID) {
  std::lock_guard lock(mu_);
  if (byID_.erase(std::string(writeID)) == 0) return;
  // A refused write is forgotten right after its acceptance, so its entry is
  // at the back or a few places from it: found and dropped at once rather
  // than left for eviction to pass up to an hour later.
  auto it = std::find(order_.rbegin(), order_.rend(), writeID);
  // The base of a reverse iterator lies one element further on, so it is advanced first to erase
  // the element found.
  if (it != order_.rend()) order_.erase(std::next(it).base());
}

void WriteReceipts::Start(std::string_view writeID) {
  const timeutil::Time at = now();
  std::lock_guard lock(mu_);
  auto it = byID_.find(std::string(writeID));
  if (it == byID_.end()) return;
  it->second.Status = kWriteRunning;
  it->second.StartedAt = at;
}

void WriteReceipts::Finish(std::string_view writeID, const std::function<void(WriteReceipt&)>& record) {
  const timeutil::Time at = now();
  std::lock_guard lock(mu_);
  auto it = byID_.find(std::string(writeID));
  if (it == byID_.end()) return;
  WriteReceipt& r = it->second;
  if (r.StartedAt.IsZero()) r.StartedAt = at;
  r.FinishedAt = at;
  // record runs under mu_, so it must not call back into this store; the status is set afterwards
  // because it depends on the Error that record leaves.
  if (record) record(r);
  r.Status = r.Error.empty() ? kWriteDone : kWriteFailed;
}

std::optional<WriteReceipt> WriteReceipts::Get(std::string_view tenantID, std::string_view writeID) {
  const timeutil::Time at = now();
  std::lock_guard lock(mu_);
  evictLocked(at);
  auto it = byID_.find(std::string(writeID));
  // Checked again after eviction: times are read before the lock is taken, so a slightly older
  // receipt can sit behind a younger one that stopped the walk.
  if (it == byID_.end() || it->second.TenantID != tenantID || expired(it->second, at)) return std::nullopt;
  return it->second;
}

std::size_t WriteReceipts::Size() const {
  std::lock_guard lock(mu_);
  return byID_.size();
}

std::size_t WriteReceipts::OrderLength() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace ovrin::service::writes
