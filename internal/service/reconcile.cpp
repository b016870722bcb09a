// Reconciliation: the model's decisions on a batch of facts against the
// existing memories it is shown, carried out on the tenant's memories.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/errors.hpp"
#include "internal/platform/executor/join.hpp"
#include "internal/platform/json/writer.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/uuid/uuid.hpp"
#include "internal/service/ingest_service.hpp"
#include "internal/service/model_answers.hpp"
#include "internal/service/model_output.hpp"
#include "internal/service/prompts.hpp"
#include "internal/service/write_embedding.hpp"

namespace ovrin::service {

namespace {

using domain::Memory;

// Goes in front of the unchanged user message on the second call, so the model sees the whole
// request again under the same system prompt.
constexpr std::string_view kRetryPrefix = "Your previous response was not valid JSON. Return ONLY the JSON object.\n\n";

// [{"id":0,"text":"..."},...] and ["...",...], compact, with <, > and &
// escaped.
std::string MemoryRefsJSON(const std::vector<Memory>& memories) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (std::size_t i = 0; i < memories.size(); ++i) {
    w.BeginObject();
    w.Key("id");
    // The id shown to the model is the position in this vector, not the memory's own ID. reconcile
    // turns an answer back into a memory by indexing the same vector, so its order must not change
    // between the call and the writes.
    w.Int(static_cast<std::int64_t>(i));
    w.Key("text");
    w.String(memories[i].Content);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

std::string FactsJSON(const std::vector<std::string>& facts) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& f : facts) w.String(f);
  w.EndArray();
  return out;
}

}  // namespace

// The vectors of texts about to be stored, each computed on the executor a
// few texts ahead of the write that needs it, so that embedding overlaps the
// writes while the writes keep their order. An empty text gets no vector.
class IngestService::EmbeddingPipeline {
 public:
  // The pipeline keeps references to the service and the context, and views of the texts. Their
  // owners must outlive it and leave the strings alone.
  EmbeddingPipeline(const IngestService& svc, const ctx::Context& ctx, std::vector<std::string_view> texts)
      : svc_(svc), ctx_(ctx), texts_(std::move(texts)), pending_(texts_.size()) {
    // Indexes 0 to 3 start at once when kGatherParallelism is 4. Take(0) then adds index 4, so up
    // to four texts beyond the requested one are under way.
    StartThrough(kGatherParallelism - 1);
  }

  // The vector of text i (asked for in increasing i); the embeddings of the
  // next few texts start meanwhile.
  Embedding Take(std::size_t i) {
    StartThrough(i + kGatherParallelism);
    // Nothing is pending when the text is empty or the service does no embedding itself. That is a
    // success with an empty vector, so no warning about a missing embedding follows.
    if (!pending_[i]) return std::vector<float>{};
    Embedding e = pending_[i]->Join();
    pending_[i].reset();
    return e;
  }

 private:
  // Starts every text up to and including index last that has not started.
  void StartThrough(std::size_t last) {
    // next_ moves forward only, so a text is started at most once, and a last beyond the end is
    // harmless.
    for (; next_ < texts_.size() && next_ <= last; ++next_) {
      if (texts_[next_].empty() || !svc_.embedsOnService()) continue;
      const std::string_view text = texts_[next_];
      // The task captures this and a view, not a copy of the text, so the pipeline must stay at
      // its address while tasks run.
      pending_[next_].emplace(
          executor::Spawn(svc_.exec_.get(), [this, text] {
            return EmbedWithRetry(ctx_, *svc_.embedder_, text, svc_.embedRetry_);
          }));
    }
  }

  const IngestService& svc_;
  const ctx::Context& ctx_;
  std::vector<std::string_view> texts_;
  std::size_t next_ = 0;  // the first text not started
  // Declared last for two reasons: the constructor sizes it from texts_, which must be set first,
  // and it is destroyed first, so tasks still pending are waited for or withdrawn while the fields
  // they read exist.
  std::vector<std::optional<executor::Joinable<Embedding>>> pending_;
};

// Gathers the related memories, asks the model for decisions, then carries them out in order. A
// failed gathering stops the batch, and an unusable model answer ends it with one warning and no
// write. After that, a failing decision is counted and the rest still run.
WriteOutcome IngestService::reconcile(const ctx::Context& ctx, const Actor& who,
                                      const std::vector<std::string>& facts) const {
  auto gathered = gatherExistingMemories(ctx, who.agentID, facts);
  if (!gathered) return WriteOutcome::Stopped(errors::Wrap("gather existing memories", gathered.error()));
  const std::vector<Memory>& existing = *gathered;
  log::Default().Info("gathered existing memories for reconciliation",
                      {{"facts", facts.size()}, {"existing", existing.size()}});
  // With nothing to compare against, the model call is saved and the facts are stored as they are.
  if (existing.empty()) return addAllFacts(ctx, who, facts);

  std::string user = "Current memory contents:\n\n" + MemoryRefsJSON(existing) +
                     "\n\nNew facts extracted from recent conversation:\n\n" + FactsJSON(facts) +
                     "\n\nAnalyze the new facts and determine whether each should be added, updated, or deleted in "
                     "memory. Return the full memory state after reconciliation.";

  auto answer = llm_->CompleteJSON(ctx, kReconcileSystemPrompt, user);
  if (!answer) {
    log::Default().Warn("reconciliation LLM call failed, skipping to avoid duplicates", {{"err", answer.error()}});
    return WriteOutcome::Warned(1);
  }
  auto parsed = parseReconcileAnswer(*answer);
  // A second call is made only for an answer that does not parse; a call that fails outright has
  // already returned above.
  if (!parsed) {
    auto retry = llm_->CompleteJSON(ctx, kReconcileSystemPrompt, std::string(kRetryPrefix) + user);
    if (!retry) {
      log::Default().Warn("reconciliation retry failed, skipping to avoid duplicates", {{"err", retry.error()}});
      return WriteOutcome::Warned(1);
    }
    parsed = parseReconcileAnswer(*retry);
    if (!parsed) {
      log::Default().Warn("reconciliation JSON parse failed after retry, skipping to avoid duplicates",
                          {{"err", parsed.error()}});
      return WriteOutcome::Warned(1);
    }
  }
  std::vector<ReconcileEvent>& events = *parsed;

  // The vectors of the texts that will be stored, computed ahead of the
  // writes, which stay in the model's order.
  const auto inRange = [&](std::int64_t id) { return id >= 0 && static_cast<std::size_t>(id) < existing.size(); };
  // Must agree with the branches of the write loop below. An event that wrote although this said
  // no would escape the limit and be stored with an empty vector. An UPDATE of a pinned memory
  // counts too, because it ends as an ADD.
  const auto stores = [&](const ReconcileEvent& ev) {
    const std::string name = eventName(ev);
    return (name == "ADD" && !ev.Text.empty()) ||
           (name == "UPDATE" && inRange(parseIntID(ev.ID)) && !ev.Text.empty());
  };
  // No more writes than facts one call may bring; the rest are dropped.
  std::size_t writes = 0;
  const std::size_t decided = events.size();
  // The && keeps DELETE and NOOP out of the count, so they are not dropped. Were the limit 2, the
  // events ADD, NOOP, ADD, ADD, DELETE would lose just the third ADD, where writes reaches 3.
  std::erase_if(events, [&](const ReconcileEvent& ev) { return stores(ev) && ++writes > kMaxFactsPerExtraction; });
  if (events.size() < decided) {
    log::Default().Warn("reconciliation: dropping writes beyond the limit",
                        {{"dropped", decided - events.size()}, {"max", kMaxFactsPerExtraction}});
  }
  // Filled after the erase, since erasing moves the events and would leave views pointing at the
  // wrong strings. There is one slot per event, empty for those that store nothing, so that
  // Take(i) can use the event's index. From here on events must not be modified.
  std::vector<std::string_view> toEmbed(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (stores(events[i])) toEmbed[i] = events[i].Text;
  }
  EmbeddingPipeline embeddings(*this, ctx, std::move(toEmbed));

  WriteOutcome out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ReconcileEvent& ev = events[i];
    const std::string name = eventName(ev);
    if (name == "ADD") {
      if (ev.Text.empty()) continue;
      auto id = addInsight(ctx, who, ev.Text, embeddings.Take(i));
      if (!id) {
        log::Default().Warn("failed to add insight", {{"err", id.error()}});
        ++out.warnings;
        continue;
      }
      // Copied first and moved second; the other order would put a moved-from string into added.
      out.added.push_back(*id);
      out.ids.push_back(std::move(*id));
    } else if (name == "UPDATE") {
      const std::int64_t n = parseIntID(ev.ID);
      // An UPDATE that names no shown memory, or has no text, is logged and dropped without adding
      // to out.warnings.
      if (!inRange(n)) {
        log::Default().Warn("skipping UPDATE with out-of-range ID", {{"id", ev.ID}});
        continue;
      }
      if (ev.Text.empty()) {
        log::Default().Warn("skipping UPDATE with invalid ID or empty text", {{"id", ev.ID}});
        continue;
      }
      const Memory& target = existing[static_cast<std::size_t>(n)];
      // A pinned memory is left untouched: the new text becomes a memory of its own beside it and
      // is reported under added, not updated.
      if (target.MemoryType == domain::kTypePinned) {
        log::Default().Warn("skipping UPDATE for pinned memory — treating as ADD", {{"id", target.ID}});
        auto id = addInsight(ctx, who, ev.Text, embeddings.Take(i));
        if (!id) {
          log::Default().Warn("failed to add insight (pinned fallback)", {{"err", id.error()}});
          ++out.warnings;
          continue;
        }
        out.added.push_back(*id);
        out.ids.push_back(std::move(*id));
        continue;
      }
      auto id = updateInsight(ctx, who, target.ID, ev.Text, embeddings.Take(i));
      if (!id) {
        log::Default().Warn("failed to update insight", {{"err", id.error()}, {"id", ev.ID}});
        ++out.warnings;
        continue;
      }
      // This is the successor's ID, not the one of the memory it replaces.
      out.updated.push_back(*id);
      out.ids.push_back(std::move(*id));
    } else if (name == "DELETE") {
      const std::int64_t n = parseIntID(ev.ID);
      if (!inRange(n)) {
        log::Default().Warn("skipping DELETE with out-of-range ID", {{"id", ev.ID}});
        continue;
      }
      const Memory& target = existing[static_cast<std::size_t>(n)];
      if (target.MemoryType == domain::kTypePinned) {
        log::Default().Warn("skipping DELETE for pinned memory", {{"id", target.ID}});
        // A refused DELETE counts as a warning and in refused as well, whereas the pinned UPDATE
        // above adds to neither unless its write fails.
        ++out.warnings;
        ++out.refused;
        continue;
      }
      auto st = memories_->SetState(ctx, target.ID, domain::kStateDeleted);
      // A memory that is no longer there needs no deleting, so ErrNotFound raises no warning, but
      // the ID is not reported as deleted either.
      if (!st && !errors::Is(st.error(), domain::ErrNotFound)) {
        log::Default().Warn("failed to delete memory", {{"err", st.error()}, {"id", ev.ID}});
        ++out.warnings;
      }
      if (st) out.deleted.push_back(target.ID);
    } else if (name == "NOOP" || name == "NONE") {
      continue;
    } else {
      log::Default().Warn("unknown reconciliation event", {{"event", ev.Event}, {"id", ev.ID}});
    }
  }
  return out;
}

// Stores the facts in their order without asking the model. The pipeline holds views into facts,
// and one failed write does not keep the later ones from being tried.
WriteOutcome IngestService::addAllFacts(const ctx::Context& ctx, const Actor& who,
                                        const std::vector<std::string>& facts) const {
  EmbeddingPipeline embeddings(*this, ctx, std::vector<std::string_view>(facts.begin(), facts.end()));
  WriteOutcome out;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    auto id = addInsight(ctx, who, facts[i], embeddings.Take(i));
    if (!id) {
      log::Default().Warn("failed to add fact", {{"err", id.error()}, {"fact_len", facts[i].size()}});
      ++out.warnings;
      continue;
    }
    out.added.push_back(*id);
    out.ids.push_back(std::move(*id));
  }
  return out;
}

// A failed embedding does not fail the write: the memory is stored with an empty vector and a
// warning. Errors come only from making the ID or from Create.
errors::Result<std::string> IngestService::addInsight(const ctx::Context& ctx, const Actor& who,
                                                      std::string_view content, Embedding embedding) const {
  auto id = uuid::NewV4();
  if (!id) return errors::Fail(errors::Wrap("create insight", id.error()));
  // Has to come before the next statement, which moves the ID away; for the same reason the result
  // is read from m.ID.
  if (!embedding) WarnStoredWithoutEmbedding(*id, embedding.error());
  const Memory m = newInsight(std::move(*id), content, embedding ? std::move(*embedding) : std::vector<float>{}, who);
  if (auto st = memories_->Create(ctx, m); !st) return errors::Fail(errors::Wrap("create insight", st.error()));
  return m.ID;
}

errors::Result<std::string> IngestService::updateInsight(const ctx::Context& ctx, const Actor& who,
                                                         std::string_view oldID, std::string_view newContent,
                                                         Embedding embedding) const {
  auto id = uuid::NewV4();
  if (!id) return errors::Fail(errors::Wrap("archive and create for " + std::string(oldID), id.error()));
  if (!embedding) WarnStoredWithoutEmbedding(*id, embedding.error());
  const Memory successor =
      newInsight(std::move(*id), newContent, embedding ? std::move(*embedding) : std::vector<float>{}, who);
  // Archiving the old memory and creating its successor are handed over in one call, so this
  // method has no step between the two at which it could stop. On failure the error names the old
  // ID.
  if (auto st = memories_->ArchiveAndCreate(ctx, oldID, successor.ID, successor); !st) {
    return errors::Fail(errors::Wrap("archive and create for " + std::string(oldID), st.error()));
  }
  return successor.ID;
}

}  // namespace ovrin::service
