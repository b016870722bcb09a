// Gathering the existing memories that look related to a batch of facts.
//
// Every fact gets a semantic leg (when vectors can be had) and a keyword leg.
// The legs of all facts run side by side on the executor, a few at a time;
// what they found is then taken, and their failures logged, one leg after the
// other in the order fact by fact, semantic before keyword, so the memories
// and the log read exactly as if the searches had run in that order.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/platform/executor/join.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/strings/truncate.hpp"
#include "internal/service/ingest_service.hpp"

namespace ovrin::service {

namespace {

using domain::Memory;

// Which step of a leg failed; it picks the log line.
enum class FailedStep { kNone, kAutoVector, kEmbed, kVector, kKeyword };

struct LegResult {
  FailedStep failed = FailedStep::kNone;
  std::optional<errors::Error> err;
  std::vector<Memory> hits;
  [[nodiscard]] bool ok() const { return failed == FailedStep::kNone; }
};

std::string_view FailureLine(FailedStep step) {
  switch (step) {
    case FailedStep::kAutoVector:
      return "gatherExistingMemories: auto vector search failed for fact, continuing with keyword leg";
    case FailedStep::kEmbed:
      return "gatherExistingMemories: embed failed for fact, continuing with keyword leg";
    case FailedStep::kVector:
      return "gatherExistingMemories: vector search failed for fact, continuing with keyword leg";
    case FailedStep::kKeyword:
      return "gatherExistingMemories: keyword/FTS search failed for fact, skipping";
    case FailedStep::kNone:
      break;
  }
  return "";
}

LegResult Failed(FailedStep step, errors::Error err) {
  LegResult r;
  r.failed = step;
  r.err = std::move(err);
  return r;
}

LegResult Found(std::vector<Memory> hits) {
  LegResult r;
  r.hits = std::move(hits);
  return r;
}

}  // namespace

errors::Result<std::vector<Memory>> IngestService::gatherExistingMemories(
    const ctx::Context& ctx, std::string_view agentID, const std::vector<std::string>& facts) const {
  domain::MemoryFilter criteria;
  criteria.State = domain::kStateActive;
  criteria.MemoryType = "insight,pinned";
  criteria.AgentID = agentID;

  const bool semantic = !autoModel_.empty() || embedder_ != nullptr;
  const std::size_t legsPerFact = semantic ? 2 : 1;
  const std::size_t units = facts.size() * legsPerFact;

  auto semanticLeg = [&](const std::string& fact) -> LegResult {
    if (!autoModel_.empty()) {
      auto hits = memories_->AutoVectorSearch(ctx, fact, criteria, kGatherSearchLimit);
      if (!hits) return Failed(FailedStep::kAutoVector, hits.error());
      return Found(std::move(*hits));
    }
    auto vec = embedder_->Embed(ctx, fact);
    if (!vec) return Failed(FailedStep::kEmbed, vec.error());
    auto hits = memories_->VectorSearch(ctx, *vec, criteria, kGatherSearchLimit);
    if (!hits) return Failed(FailedStep::kVector, hits.error());
    return Found(std::move(*hits));
  };
  auto keywordLeg = [&](const std::string& fact) -> LegResult {
    auto hits = memories_->FTSAvailable() ? memories_->FTSSearch(ctx, fact, criteria, kGatherSearchLimit)
                                          : memories_->KeywordSearch(ctx, fact, criteria, kGatherSearchLimit);
    if (!hits) return Failed(FailedStep::kKeyword, hits.error());
    return Found(std::move(*hits));
  };

  std::vector<LegResult> results(units);
  executor::ForEach(exec_.get(), units, kGatherParallelism, [&](std::size_t unit) {
    const std::string& fact = facts[unit / legsPerFact];
    const bool isSemantic = semantic && unit % 2 == 0;
    results[unit] = isSemantic ? semanticLeg(fact) : keywordLeg(fact);
  });

  std::vector<Memory> taken;
  std::unordered_set<std::string> seen;
  auto take = [&](Memory& m) {
    if (!seen.insert(m.ID).second) return;
    m.Content = strings::TruncateRunes(m.Content, kGatheredContentRunes);
    taken.push_back(std::move(m));
  };

  std::int64_t attempts = 0;
  std::int64_t succeeded = 0;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    const auto factLen = facts[i].size();
    bool semanticFailed = false;
    if (semantic) {
      LegResult& leg = results[i * 2];
      ++attempts;
      if (!leg.ok()) {
        semanticFailed = true;
        log::Default().Warn(FailureLine(leg.failed), {{"fact_len", factLen}, {"err", *leg.err}});
      } else {
        ++succeeded;
        for (auto& m : leg.hits) {
          if (!m.Score || *m.Score >= kGatherMinScore) take(m);
        }
      }
    }
    LegResult& leg = results[i * legsPerFact + legsPerFact - 1];
    ++attempts;
    if (!leg.ok()) {
      log::Default().Warn(FailureLine(leg.failed), {{"fact_len", factLen}, {"err", *leg.err}});
      if (semantic && semanticFailed) {
        log::Default().Error("gatherExistingMemories: both search legs failed for fact", {{"fact_len", factLen}});
      }
    } else {
      ++succeeded;
      for (auto& m : leg.hits) take(m);
    }
  }

  if (attempts > 0 && succeeded == 0) {
    return errors::Fail("all " + std::to_string(attempts) +
                        " search attempts failed: search backends may be unavailable");
  }
  if (taken.size() > kMaxGatheredMemories) {
    if (semantic) {
      log::Default().Info("gatherExistingMemories: truncating results",
                          {{"count", taken.size()}, {"max", kMaxGatheredMemories}});
    }
    taken.resize(kMaxGatheredMemories);
  }
  return taken;
}

}  // namespace ovrin::service
