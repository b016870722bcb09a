/*
 * Creates, reads, updates, deletes and exports memories on top of the repository, checking input
 * before it is written. Create either hands the content to the ingest service, when that has a
 * model, or stores it as sent; CreateRawBatch does the latter for many writes with one embedding
 * call and one insert, falling back to single inserts. Update reads the row, applies the changes,
 * writes and reads again, with an optional version precondition. Creates that store content as
 * sent survive a failed embedding, while Update and BulkCreate stop on one unless the vector
 * merely has the wrong width.
 */
#include "internal/service/memory_service.hpp"

#include <utility>

#include "internal/domain/errors.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/uuid/uuid.hpp"
#include "internal/service/storable.hpp"
#include "internal/service/store_retry.hpp"
#include "internal/service/write_embedding.hpp"

namespace ovrin::service {

namespace {

using domain::Memory;

// The first fault of a memory's input: empty content, content over the byte
// limit, too many tags. Content made only of blanks is not empty.
std::optional<domain::ValidationError> validateMemoryInput(std::string_view content,
                                                           const std::vector<std::string>& tags) {
  if (content.empty()) return domain::ValidationError{"content", "required"};
  // size() counts bytes, not characters: 20,000 characters of three bytes each count as 60,000.
  if (content.size() > maxContentLen) return domain::ValidationError{"content", "too long (max 50000)"};
  if (tags.size() > maxTags) return domain::ValidationError{"tags", "too many (max 20)"};
  return std::nullopt;
}

// Kept apart from validateMemoryInput so that BulkCreate can still put the item's position into
// the field name before the fault becomes an error.
errors::Error AsError(domain::ValidationError v) {
  return domain::NewValidationError(std::move(v.Field), std::move(v.Message));
}

}  // namespace

const json::Schema<BulkMemoryInput>& JsonSchema(const BulkMemoryInput*) {
  static const auto s = json::Schema<BulkMemoryInput>()
                            .Field("content", &BulkMemoryInput::Content)
                            .Field("tags", &BulkMemoryInput::Tags)
                            .Field("metadata", &BulkMemoryInput::Metadata);
  return s;
}

// ingest may be null: Create then answers with an error, while the other methods that do not
// create through it still work. A missing clock in options becomes the system clock.
MemoryService::MemoryService(std::shared_ptr<repository::MemoryRepo> memories,
                             std::shared_ptr<embed::Embedder> embedder, std::string autoModel,
                             std::shared_ptr<IngestService> ingest, ServiceOptions options)
    : memories_(std::move(memories)),
      embedder_(std::move(embedder)),
      autoModel_(std::move(autoModel)),
      ingest_(std::move(ingest)),
      exec_(std::move(options.executor)),
      now_(options.now ? std::move(options.now) : [] { return timeutil::Time::Now(); }),
      embedRetry_(options.embedRetry),
      storeRetry_(options.storeRetry) {}

std::shared_ptr<MemoryService> NewMemoryService(std::shared_ptr<repository::MemoryRepo> memories,
                                                std::shared_ptr<llm::Client> llmClient,
                                                std::shared_ptr<embed::Embedder> embedder, std::string autoModel,
                                                IngestMode ingestMode, ServiceOptions options) {
  // These arguments are copied because the next statement still needs them; only the model client
  // and the mode are given up here. Both services thus share one repository and one embedder.
  auto ingest = NewIngestService(memories, std::move(llmClient), embedder, autoModel, std::move(ingestMode), options);
  return std::make_shared<MemoryService>(std::move(memories), std::move(embedder), std::move(autoModel),
                                         std::move(ingest), std::move(options));
}

errors::Result<std::vector<float>> MemoryService::embedContent(const ctx::Context& ctx, std::string_view content,
                                                               std::string_view memoryID) const {
  // An empty vector is a valid answer meaning that this service computes none, because an auto
  // model is named or there is no embedder.
  if (!autoModel_.empty() || embedder_ == nullptr) return std::vector<float>{};
  // A single try for Update and BulkCreate. Failures other than a wrong width go back to the
  // caller, who gives up the write; the as-sent paths use EmbedWithRetry and store without a
  // vector instead.
  auto vec = embedder_->Embed(ctx, content);
  // A vector that would not fit the column is left out; the write goes on.
  if (!vec && wrongEmbeddingWidth(vec.error())) {
    WarnStoredWithoutEmbedding(memoryID, vec.error());
    return std::vector<float>{};
  }
  return vec;
}

// An empty optional in a successful result means that the model was asked and nothing was written;
// callers must tell it from an error. The input is checked before the model is called, so a bad
// request costs no model call.
errors::Result<std::optional<Memory>> MemoryService::Create(const ctx::Context& ctx, std::string_view agentID,
                                                            std::string_view content,
                                                            const std::vector<std::string>& tags,
                                                            const json::RawValue& metadata,
                                                            IngestResult* reconciled) const {
  if (auto st = CheckCreate(agentID, content, tags, metadata); !st) return errors::Fail(st.error());
  if (ingest_ == nullptr) return errors::Fail("ingest service not configured");
  if (ingest_->HasLLM()) return createReconciled(ctx, agentID, content, tags, metadata, reconciled);
  return createAsSent(ctx, agentID, content, tags, metadata);
}

errors::Result<std::optional<Memory>> MemoryService::createAsSent(const ctx::Context& ctx, std::string_view agentID,
                                                                  std::string_view content,
                                                                  const std::vector<std::string>& tags,
                                                                  const json::RawValue& metadata) const {
  // Made before the embedding, since the warning about a missing vector names the memory by its
  // ID.
  auto id = uuid::NewV4();
  if (!id) return errors::Fail(errors::Wrap("create raw memory", id.error()));
  Memory m;
  m.ID = std::move(*id);
  if (autoModel_.empty() && embedder_ != nullptr) {
    auto embedding = EmbedWithRetry(ctx, *embedder_, content, embedRetry_);
    if (embedding) {
      m.Embedding = std::move(*embedding);
    } else {
      WarnStoredWithoutEmbedding(m.ID, embedding.error());
    }
  }
  m.Content = std::string(content);
  m.MemoryType = domain::kTypeInsight;
  // The one agent given here is author, owner and last updater at once; ingestRaw keeps the name
  // and the owner apart.
  m.Source = m.AgentID = m.UpdatedBy = std::string(agentID);
  m.Tags = tags;
  m.Metadata = metadata;
  m.State = domain::kStateActive;
  m.Version = 1;
  m.CreatedAt = m.UpdatedAt = now_();
  if (auto st = CreateWithRetry(ctx, *memories_, m, storeRetry_); !st) {
    return errors::Fail(errors::Wrap("create raw memory", st.error()));
  }
  return std::optional<Memory>(std::move(m));
}

// Gives one outcome per write, at the same index as in writes. A write that fails its check or its
// insert takes only its own slot and leaves the others alone.
std::vector<errors::Result<std::optional<Memory>>> MemoryService::CreateRawBatch(
    const ctx::Context& ctx, std::span<const RawContent> writes) const {
  using Outcome = errors::Result<std::optional<Memory>>;
  std::vector<Outcome> out;
  out.reserve(writes.size());
  // With a model each content needs its own reconciliation, and without an ingest service each
  // slot needs the error of Create, so both cases go through Create one by one.
  if (ingest_ == nullptr || ingest_->HasLLM()) {
    for (const RawContent& w : writes) out.push_back(Create(ctx, w.agentID, w.content, w.tags, w.metadata));
    return out;
  }
  // The writes that get as far as the insert, by their place in writes.
  std::vector<Memory> built;
  // Maps an index in built to one in writes and out. With three writes of which the second is
  // refused, out has three entries, built has two and place is {0, 2}, so the outcome of built[1]
  // goes to out[2].
  std::vector<std::size_t> place;
  const timeutil::Time now = now_();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const RawContent& w = writes[i];
    if (auto st = CheckCreate(w.agentID, w.content, w.tags, w.metadata); !st) {
      out.push_back(errors::Fail(st.error()));
      continue;
    }
    auto id = uuid::NewV4();
    if (!id) {
      out.push_back(errors::Fail(errors::Wrap("create raw memory", id.error())));
      continue;
    }
    Memory m;
    m.ID = std::move(*id);
    m.Content = std::move(w.content);
    m.MemoryType = domain::kTypeInsight;
    m.Source = m.AgentID = m.UpdatedBy = std::string(w.agentID);
    m.Tags = std::move(w.tags);
    m.Metadata = std::move(w.metadata);
    m.State = domain::kStateActive;
    m.Version = 1;
    m.CreatedAt = m.UpdatedAt = now;
    // Holds the slot so that out grows by exactly one per write; without it the indexes in place
    // would point at the wrong outcomes.
    out.push_back(std::optional<Memory>());  // filled in below
    built.push_back(std::move(m));
    place.push_back(i);
  }
  if (built.empty()) return out;

  if (autoModel_.empty() && embedder_ != nullptr) {
    std::vector<std::string_view> texts;
    texts.reserve(built.size());
    // The views point into the strings of built, which must not grow or change until the embedding
    // call has returned.
    for (const Memory& m : built) texts.emplace_back(m.Content);
    auto vectors = EmbedBatchWithRetry(ctx, *embedder_, texts, embedRetry_);
    // Vectors are matched to memories by position alone. If the count differs, the pairing cannot
    // be known, so none of them is used and the whole batch is stored without.
    if (vectors && vectors->size() == built.size()) {
      for (std::size_t k = 0; k < built.size(); ++k) built[k].Embedding = std::move((*vectors)[k]);
    } else {
      const errors::Error err = vectors ? errors::Error("embedding answer has the wrong number of vectors")
                                        : vectors.error();
      for (const Memory& m : built) WarnStoredWithoutEmbedding(m.ID, err);
    }
  }

  auto many = memories_->CreateMany(ctx, built);
  if (many) {
    // The memories are moved out only after the insert succeeded; the fallback below needs them
    // whole.
    for (std::size_t k = 0; k < built.size(); ++k) out[place[k]] = std::optional<Memory>(std::move(built[k]));
    return out;
  }
  // Which row the database refused is not said, or the database went away:
  // each goes in on its own, riding out a database that comes back. A link
  // that failed may have cut the answer of a commit that went through: a row
  // found under its own ID with its own content is then stored, not a
  // duplicate.
  const EarlierAttempt earlier =
      transientStoreFailure(many.error()) ? EarlierAttempt::kMayHaveStored : EarlierAttempt::kNone;
  for (std::size_t k = 0; k < built.size(); ++k) {
    if (auto st = CreateWithRetry(ctx, *memories_, built[k], storeRetry_, earlier); !st) {
      // The other rows are still tried, so one refused memory does not take the batch down with
      // it.
      out[place[k]] = errors::Fail(errors::Wrap("create raw memory", st.error()));
    } else {
      out[place[k]] = std::optional<Memory>(std::move(built[k]));
    }
  }
  return out;
}

errors::Result<std::optional<Memory>> MemoryService::createReconciled(const ctx::Context& ctx,
                                                                      std::string_view agentID,
                                                                      std::string_view content,
                                                                      const std::vector<std::string>& tags,
                                                                      const json::RawValue& metadata,
                                                                      IngestResult* reconciled) const {
  // The agent is passed twice, as the one who acts and as the one the memories belong to.
  auto result = ingest_->ReconcileContent(ctx, agentID, agentID, "", {std::string(content)});
  if (!result) return errors::Fail(result.error());
  // Handed out before the fallback below, so the caller sees the status and warnings of the model
  // run even when the content is then stored as sent.
  if (reconciled != nullptr) *reconciled = *result;
  // Nothing was written because the model could not be asked (down, too
  // slow, talking nonsense) or what it decided could not be stored: the
  // write was accepted, so its content is kept as sent rather than lost.
  // Decisions refused (a DELETE of a pinned memory) are the model's answer,
  // and an answer that writes nothing writes nothing.
  if (result->InsightIDs.empty() && result->Warnings > result->RefusedDecisions) {
    log::Default().Warn("content reconciliation failed, memory stored as sent",
                        {{"agent", agentID}, {"status", result->Status}});
    return createAsSent(ctx, agentID, content, tags, metadata);
  }
  if (result->InsightIDs.empty()) return std::optional<Memory>();

  // The caller's tags and metadata go onto every memory written; best effort.
  if (!tags.empty() || !metadata.empty()) {
    for (const auto& id : result->InsightIDs) {
      auto m = memories_->GetByID(ctx, id);
      // A memory that cannot be read back is passed over: it is already written, and missing tags
      // are no reason to fail the create.
      if (!m) continue;
      // Empty tags or metadata leave what the memory has; they do not clear it. The write below
      // passes 0, as Update does when it has no precondition.
      if (!tags.empty()) m->Tags = tags;
      if (!metadata.empty()) m->Metadata = metadata;
      (void)memories_->UpdateOptimistic(ctx, *m, 0);
    }
  }
  // One content may yield several memories, but only the last one written is returned; the full
  // list is in reconciled.
  const std::string& last = result->InsightIDs.back();
  // Read again after the loop above, so the returned memory shows the tags and metadata as they
  // are now stored.
  auto m = memories_->GetByID(ctx, last);
  if (!m) return errors::Fail(errors::Wrap("fetch reconciled memory " + last, m.error()));
  return std::optional<Memory>(std::move(*m));
}

errors::Status MemoryService::CheckCreate(std::string_view agentID, std::string_view content,
                                          const std::vector<std::string>& tags,
                                          const json::RawValue& metadata) const {
  // Emptiness and limits come before the storage rules, so content that is both too long and
  // unstorable is reported as too long.
  if (auto bad = validateMemoryInput(content, tags)) return errors::Fail(AsError(std::move(*bad)));
  return CheckStorable(agentID, content, tags, metadata);
}

errors::Status MemoryService::CheckStorable(std::string_view agentID, std::string_view content,
                                            const std::vector<std::string>& tags,
                                            const json::RawValue& metadata) const {
  const repository::StorageRules rules = memories_->Rules();
  if (auto st = checkText("content", content, rules); !st) return st;
  if (auto st = checkTags(tags, rules); !st) return st;
  // Absent metadata is not parsed, since an empty text is not a JSON value.
  if (!metadata.empty()) {
    if (auto st = checkJSON("metadata", metadata.text, rules); !st) return st;
  }
  return checkIdentifier("agent_id", agentID, rules);
}

namespace {

// An identifier no row can have: a lookup by it finds nothing, on every
// backend alike, without asking the database.
bool unstorableID(std::string_view id, const repository::StorageRules& rules) {
  return textFault(id, rules).has_value();
}

// Carries the stored version as a detail, so a caller can read it without taking the message
// apart, and ErrPreconditionFailed as the kind to test for.
errors::Error staleVersion(std::int64_t stored) {
  return errors::Error::WithDetail("precondition failed: stored version is " + std::to_string(stored),
                                   domain::StoredVersion{stored}, domain::ErrPreconditionFailed);
}

}  // namespace

errors::Result<Memory> MemoryService::Get(const ctx::Context& ctx, std::string_view id) const {
  if (unstorableID(id, memories_->Rules())) return errors::Fail(domain::ErrNotFound);
  return memories_->GetByID(ctx, id);
}

errors::Result<std::vector<domain::MemoryVersion>> MemoryService::History(const ctx::Context& ctx,
                                                                         std::string_view id) const {
  if (unstorableID(id, memories_->Rules())) return errors::Fail(domain::ErrNotFound);
  return memories_->History(ctx, id);
}

errors::Result<domain::HistoryPage> MemoryService::PagedHistory(const ctx::Context& ctx, std::string_view id,
                                                                std::size_t limit, std::string_view cursor) const {
  if (unstorableID(id, memories_->Rules())) return errors::Fail(domain::ErrNotFound);
  return memories_->PagedHistory(ctx, id, limit, cursor);
}

// Empty content means keep the old one, so content cannot be cleared here. Tags and metadata are
// optionals instead: unset keeps the stored value, while a set but empty one replaces it.
errors::Result<Memory> MemoryService::Update(const ctx::Context& ctx, std::string_view agentName, std::string_view id,
                                             std::string_view content,
                                             const std::optional<std::vector<std::string>>& tags,
                                             const std::optional<json::RawValue>& metadata, std::int64_t ifMatch,
                                             bool ifMatchRequired) const {
  const repository::StorageRules rules = memories_->Rules();
  if (unstorableID(id, rules)) return errors::Fail(domain::ErrNotFound);
  auto current = memories_->GetByID(ctx, id);
  if (!current) return current;
  Memory m = std::move(*current);
  // With stored version 5 and ifMatch 3, a required match is refused here. Without the requirement
  // the same numbers only log a warning and the write goes on, the last writer winning; an ifMatch
  // of 0 or less then states no expectation at all.
  if (ifMatchRequired && ifMatch != m.Version) return errors::Fail(staleVersion(m.Version));
  if (ifMatch > 0 && ifMatch != m.Version) {
    log::Default().Warn("version conflict, applying LWW", {{"memory_id", id},
                                                           {"expected_version", ifMatch},
                                                           {"actual_version", m.Version},
                                                           {"agent", agentName}});
  }
  if (!content.empty()) {
    if (content.size() > maxContentLen) {
      return errors::Fail(domain::NewValidationError("content", "too long (max 50000)"));
    }
    // Changes only the local copy. A later check may still refuse the request, and the stored row
    // is untouched until UpdateOptimistic.
    m.Content = std::string(content);
  }
  if (tags) {
    if (tags->size() > maxTags) return errors::Fail(domain::NewValidationError("tags", "too many (max 20)"));
    m.Tags = *tags;
  }
  if (auto st = checkText("content", content, rules); !st) return errors::Fail(st.error());
  if (tags) {
    if (auto st = checkTags(*tags, rules); !st) return errors::Fail(st.error());
  }
  if (metadata && !metadata->empty()) {
    if (auto st = checkJSON("metadata", metadata->text, rules); !st) return errors::Fail(st.error());
  }
  if (auto st = checkIdentifier("X-Ovrin-Agent-Id", agentName, rules); !st) return errors::Fail(st.error());
  if (metadata) m.Metadata = *metadata;
  m.UpdatedBy = std::string(agentName);
  if (!content.empty()) {
    // Comes after all the checks, so a refused request costs no embedding call. Without new
    // content the embedding stays as it was read; with it the old vector must go, even if only an
    // empty one takes its place.
    auto embedding = embedContent(ctx, m.Content, m.ID);
    if (!embedding) return errors::Fail(embedding.error());
    m.Embedding = std::move(*embedding);
  }
  // The version test above ran on an earlier read. Passing the version on makes the write itself
  // conditional, which covers a change made in between; 0 asks for no condition.
  if (auto st = memories_->UpdateOptimistic(ctx, m, ifMatchRequired ? ifMatch : 0); !st) {
    // Another update came between the read and this one.
    if (ifMatchRequired && errors::Is(st.error(), domain::ErrNotFound)) {
      // Not found can mean here that the version moved on or that the row is gone. If the row can
      // still be read, its present version is reported as stale; otherwise the not-found error
      // stands.
      if (auto now = memories_->GetByID(ctx, id)) return errors::Fail(staleVersion(now->Version));
    }
    return errors::Fail(st.error());
  }
  auto fresh = memories_->GetByID(ctx, id);
  if (fresh) return fresh;
  // The write has already succeeded, so a failed re-read is not reported as an error. The local
  // copy is returned instead, counted up from, say, version 5 to 6 to stand for the update just
  // made.
  m.Version += 1;
  m.Embedding.clear();
  return m;
}

errors::Result<std::vector<Memory>> MemoryService::ExportPage(const ctx::Context& ctx,
                                                              const domain::MemoryFilter& filter,
                                                              std::string_view afterID, std::int64_t limit) const {
  // As the listing: a filter no stored row can match (a NUL, invalid UTF-8)
  // matches nothing, without asking a database that would refuse the text.
  if (!filterCanMatch(filter, memories_->Rules())) return std::vector<Memory>{};
  return memories_->ListAfterID(ctx, filter, afterID, limit);
}

errors::Status MemoryService::Delete(const ctx::Context& ctx, std::string_view id, std::string_view agentName) const {
  if (unstorableID(id, memories_->Rules())) return errors::Fail(domain::ErrNotFound);
  return memories_->SoftDelete(ctx, id, agentName);
}

errors::Result<std::vector<Memory>> MemoryService::Bootstrap(const ctx::Context& ctx, std::int64_t limit) const {
  // A limit of 0 or below becomes 20, 500 becomes 100, and 50 stays as it is.
  if (limit <= 0) limit = 20;
  if (limit > 100) limit = 100;
  return memories_->ListBootstrap(ctx, limit);
}

// All or nothing up to the insert: the first item that is invalid or cannot be embedded fails the
// whole call, and no item has been written by then. The memories are stored as pinned, unlike the
// insights made by Create.
errors::Result<std::vector<Memory>> MemoryService::BulkCreate(const ctx::Context& ctx, std::string_view agentName,
                                                              const std::vector<BulkMemoryInput>& items) const {
  if (items.empty()) return errors::Fail(domain::NewValidationError("memories", "required"));
  if (items.size() > maxBulkSize) return errors::Fail(domain::NewValidationError("memories", "too many (max 100)"));
  // Read once, so all memories of the batch share one timestamp however long the embedding calls
  // take.
  const timeutil::Time batchTime = now_();
  std::vector<Memory> built;
  built.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const BulkMemoryInput& item = items[i];
    if (auto bad = validateMemoryInput(item.Content, item.Tags)) {
      // Names the item by its position from zero, so empty content in the third one is reported as
      // memories[2].content.
      bad->Field = "memories[" + std::to_string(i) + "]." + bad->Field;
      return errors::Fail(AsError(std::move(*bad)));
    }
    auto id = uuid::NewV4();
    if (!id) return errors::Fail(id.error());
    // One call per item, made in turn, so the time for a batch grows with its size.
    auto embedding = embedContent(ctx, item.Content, *id);
    if (!embedding) return errors::Fail(embedding.error());
    Memory m;
    m.ID = std::move(*id);
    m.Content = item.Content;
    m.Tags = item.Tags;
    m.Metadata = item.Metadata;
    m.MemoryType = domain::kTypePinned;
    m.Source = m.UpdatedBy = std::string(agentName);
    m.Embedding = std::move(*embedding);
    m.State = domain::kStateActive;
    m.Version = 1;
    m.CreatedAt = m.UpdatedAt = batchTime;
    built.push_back(std::move(m));
  }
  // Points into built, which is complete by now; adding to it after this could move its elements
  // and leave the pointers dangling.
  std::vector<const Memory*> refs;
  refs.reserve(built.size());
  for (const auto& m : built) refs.push_back(&m);
  if (auto st = memories_->BulkCreate(ctx, refs); !st) return errors::Fail(st.error());
  // The vectors are needed only for the insert and are left out of what the caller gets.
  for (auto& m : built) m.Embedding.clear();
  return built;
}

}  // namespace ovrin::service
