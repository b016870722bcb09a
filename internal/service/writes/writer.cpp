/*
 * Takes a write from request to queue: Accept reserves its bytes, makes a receipt, sets up the
 * optional wait and hands everything to queue, which picks a batch or a task of its own. The
 * ticket is copied into the queued work, so the work and the AcceptedWrite share the receipts and
 * the completion without either owning the other. The lease travels with the work and keeps its
 * bytes reserved while that exists. A refusal at any step undoes the steps before it.
 */
#include "internal/service/writes/writer.hpp"

#include <utility>

namespace ovrin::service::writes {

const errors::Error ErrBusy("too many writes in progress, retry later");

// Counts text bytes alone, not the containers' overhead: content of 5, metadata of 2 and tags of 3
// and 4 bytes make 14.
std::uint64_t contentPayload(std::string_view content, const std::vector<std::string>& tags,
                             std::string_view metadata) {
  std::uint64_t bytes = content.size() + metadata.size();
  for (const std::string& tag : tags) bytes += tag.size();
  return bytes;
}

std::uint64_t ingestPayload(const service::IngestRequest& request) {
  std::uint64_t bytes = request.SessionID.size() + request.AgentID.size() + request.Mode.size();
  for (const service::IngestMessage& m : request.Messages) bytes += m.Role.size() + m.Content.size();
  return bytes;
}

AcceptedWrite::~AcceptedWrite() {
  // A moved-from write holds no functions.
  if (finished_ && finished_->cancel) finished_->cancel();
  if (bound_ && bound_->cancel) bound_->cancel();
}

ctx::Context AcceptedWrite::Ready() const {
  // This context is a child of bound_'s, so it ends on the write's wake, on the time limit or when
  // the waiter's own context ends. Its end alone does not prove that the write finished; Outcome
  // tells.
  if (finished_) return finished_->context;
  // One context, cancelled once and shared by all callers that asked for no wait.
  static const ctx::Context ended = [] {
    ctx::CancelableContext c = ctx::WithCancel(ctx::Context::Background());
    c.cancel();
    return c.context;
  }();
  return ended;
}

std::optional<WriteReceipt> AcceptedWrite::Receipt() const {
  return ticket_.receipts->Get(tenantID_, ticket_.id);
}

std::optional<WriteOutcome> AcceptedWrite::Outcome() const {
  if (ticket_.completion == nullptr) return std::nullopt;
  // The completion is shared with the queued work, which may be on another thread, hence its lock.
  std::lock_guard lock(ticket_.completion->mu);
  return ticket_.completion->outcome;
}

Writer::Writer(WriterOptions options)
    : background_(std::move(options.background)),
      receipts_(options.receipts ? std::move(options.receipts) : std::make_shared<WriteReceipts>()),
      budget_(std::move(options.budget)) {
  // rawBatches_ stays null here, which is sound because Accept refuses before queue could reach
  // it.
  if (background_ == nullptr) return;
  rawBatches_ = std::make_unique<WriteBatches<RawWriteItem>>(
      std::move(options.batches),
      [bg = background_](BackgroundWrites::Task task) { return bg->SubmitGathering(std::move(task)); },
      [bg = background_](const ctx::Context& ctx, std::vector<RawWriteItem>& batch) {
        const std::size_t failed = runRawContentBatch(ctx, batch);
        // failed serves as a count, not as positions: 5 writes with 2 failures report "failed"
        // twice, then "done" three times.
        for (std::size_t i = 0; i < batch.size(); ++i) bg->Report(i < failed ? "failed" : "done");
      });
}

errors::Status Writer::Check(const TenantServices& svc, const Write& write) const { return checkWrite(svc, write); }

bool Writer::reserve(const std::string& tenantID, const Write& write, WriteBudget::Lease& lease) const {
  // Without a budget the write passes and the lease stays null, so a null lease alone does not
  // mean refusal.
  if (budget_ == nullptr) return true;
  const std::uint64_t payload =
      std::holds_alternative<ContentWrite>(write)
          ? [&] {
              const auto& w = std::get<ContentWrite>(write);
              return contentPayload(w.content, w.tags, w.metadata.text);
            }()
          : ingestPayload(std::get<IngestWrite>(write).request);
  // A payload of 1000 bytes reserves 3 * 1000 + 2048 = 5048.
  lease = budget_->Reserve(tenantID, AcceptedWriteCost(payload));
  return lease != nullptr;
}

errors::Result<AcceptedWrite> Writer::Accept(std::shared_ptr<const TenantServices> svc, const std::string& tenantID,
                                             Write write, const WriteWait& wait) {
  if (background_ == nullptr) return errors::Fail(ErrBusy);
  WriteBudget::Lease lease;
  if (!reserve(tenantID, write, lease)) return errors::Fail(ErrBusy);
  const WriteKind kind = std::holds_alternative<IngestWrite>(write) ? WriteKind::kIngest : WriteKind::kContent;
  auto id = receipts_->Accept(tenantID, kind);
  if (!id) return errors::Fail(id.error());
  AcceptedWrite a;
  a.ticket_.receipts = receipts_;
  a.ticket_.id = std::move(*id);
  a.tenantID_ = tenantID;
  // Must come before queue, which copies the ticket: a completion added later would be unknown to
  // the work, and the work may finish before queue returns. The limit therefore runs from
  // acceptance and includes the time spent queued.
  if (wait.limit) {
    a.bound_ = ctx::WithTimeout(wait.ctx, *wait.limit);
    a.finished_ = ctx::WithCancel(a.bound_->context);
    a.ticket_.completion = std::make_shared<WriteCompletion>();
    a.ticket_.completion->wake = a.finished_->cancel;
  }
  if (!queue(std::move(svc), std::move(write), a.ticket_, std::move(lease))) {
    // The receipt had to exist before queueing, since the work could start at once; a refused
    // write must not leave it behind as "queued".
    receipts_->Forget(a.ticket_.id);
    return errors::Fail(ErrBusy);
  }
  return a;
}

bool Writer::queue(std::shared_ptr<const TenantServices> svc, Write write, const WriteTicket& ticket,
                   WriteBudget::Lease lease) {
  if (auto* ingest = std::get_if<IngestWrite>(&write)) {
    // The lease is captured though the body never uses it: the bytes stay reserved for as long as
    // the task exists.
    return background_->Submit(
        [svc = std::move(svc), write = std::move(*ingest), ticket, lease](const ctx::Context& ctx) {
          ticket.Start();
          const IngestOutcome outcome = runIngestWrite(ctx, *svc, write);
          ticket.Finish([&](WriteReceipt& rec) { recordIngestOutcome(rec, outcome); }, outcome);
          // An ingest can return a result whose own status is failed, so having a value is not
          // enough to count as success.
          return outcome && outcome->Status != service::kStatusFailed;
        });
  }
  auto& content = std::get<ContentWrite>(write);
  if (!svc->ingest->HasLLM()) {
    // Copied first, because svc is moved into the item within the same call.
    const std::string key = svc->key;
    return rawBatches_->Add(key, RawWriteItem{.svc = std::move(svc),
                                              .write = std::move(content),
                                              .ticket = ticket,
                                              .lease = std::move(lease)});
  }
  return background_->Submit(
      [svc = std::move(svc), write = std::move(content), ticket, lease](const ctx::Context& ctx) {
        ticket.Start();
        // Filled by the run and read when the receipt is recorded; it stays empty if the run
        // leaves it alone.
        service::IngestResult reconciled;
        const ContentOutcome outcome = runContentWrite(ctx, *svc, write, &reconciled);
        ticket.Finish([&](WriteReceipt& rec) { recordContentOutcome(rec, outcome, reconciled); }, outcome);
        return outcome.has_value();
      });
}

}  // namespace ovrin::service::writes
