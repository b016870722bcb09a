// Search: a plain listing without a query; with one, a ranked search in one
// of four modes chosen from what the deployment offers.
//
// A hybrid search's two legs are independent, so the keyword leg is offered
// to the executor while the calling thread runs the vector leg (with its
// embedding call) itself. Failures are reported as running the legs one
// after the other (embed, vector, keyword) would report them: the vector
// leg's error first, whatever the keyword leg did meanwhile.

#include <utility>

#include "internal/platform/executor/join.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/service/memory_service.hpp"
#include "internal/service/storable.hpp"
#include "internal/service/ranking.hpp"
#include "internal/service/write_embedding.hpp"

namespace ovrin::service {

namespace {

using domain::Memory;

std::int64_t PageSize(std::int64_t limit, std::int64_t fallback) {
  return limit < 1 || limit > 200 ? fallback : limit;
}

}  // namespace

errors::Result<SearchPage> MemoryService::Search(const ctx::Context& ctx, const domain::MemoryFilter& filter,
                                                 SearchSessions sessions) const {
  // A criterion no stored value can equal matches nothing, and the database
  // would refuse some of them rather than say so.
  if (filter.Query.empty()) {
    if (!filterCanMatch(filter, memories_->Rules())) return SearchPage{};
    return memories_->List(ctx, filter);
  }
  // A relevance search never narrows by source, nor by session unless asked to.
  domain::MemoryFilter f = filter;
  f.Source.clear();
  if (sessions == SearchSessions::kAcross) f.SessionID.clear();
  if (!filterCanMatch(f, memories_->Rules())) return SearchPage{};
  log::Default().Info("memory search", {{"query_len", f.Query.size()},
                                        {"auto_model", autoModel_},
                                        {"fts", memories_->FTSAvailable()}});
  if (!autoModel_.empty()) return hybridSearch(ctx, f, HybridKind::kDatabaseVectors);
  if (embedder_ != nullptr) return hybridSearch(ctx, f, HybridKind::kServiceVectors);
  if (memories_->FTSAvailable()) return singleLegSearch(ctx, f, true);
  log::Default().Warn("search: FTS not yet available, falling back to keyword search");
  return singleLegSearch(ctx, f, false);
}

errors::Result<SearchPage> MemoryService::singleLegSearch(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                                          bool fts) const {
  const std::int64_t offset = f.Offset < 0 ? 0 : f.Offset;
  const std::int64_t limit = PageSize(f.Limit, 50);
  auto hits = fts ? memories_->FTSSearch(ctx, f.Query, f, limit * 3) : memories_->KeywordSearch(ctx, f.Query, f, limit * 3);
  if (!hits) return errors::Fail(errors::Wrap(fts ? "FTS search" : "keyword search", hits.error()));
  log::Default().Info(fts ? "fts search completed" : "keyword search completed (FTS unavailable)",
                      {{"query_len", f.Query.size()}, {"results", hits->size()}});
  const auto total = static_cast<std::int64_t>(hits->size());
  SearchPage page{paginate(std::move(*hits), offset, limit), total};
  populateRelativeAge(page.memories);
  return page;
}

errors::Result<std::vector<Memory>> MemoryService::keywordLeg(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                                              std::int64_t limit) const {
  if (memories_->FTSAvailable()) {
    return errors::WrapResult("FTS search", memories_->FTSSearch(ctx, f.Query, f, limit));
  }
  return errors::WrapResult("keyword search", memories_->KeywordSearch(ctx, f.Query, f, limit));
}

errors::Result<std::vector<Memory>> MemoryService::vectorLeg(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                                             std::int64_t limit, HybridKind kind) const {
  if (kind == HybridKind::kDatabaseVectors) {
    auto hits = memories_->AutoVectorSearch(ctx, f.Query, f, limit);
    if (!hits) return errors::Fail(errors::Wrap("auto vector search", hits.error()));
    return applyThreshold(std::move(*hits), f.MinScore);
  }
  auto vec = embedder_->Embed(ctx, f.Query);
  if (!vec && wrongEmbeddingWidth(vec.error())) {
    // No stored vector can be compared with it: the keyword leg answers.
    log::Default().Warn("search: query embedding does not fit, vector leg skipped", {{"err", vec.error()}});
    return std::vector<Memory>{};
  }
  if (!vec) return errors::Fail(errors::Wrap("embed query for search", vec.error()));
  auto hits = memories_->VectorSearch(ctx, *vec, f, limit);
  if (!hits) return errors::Fail(errors::Wrap("vector search", hits.error()));
  return applyThreshold(std::move(*hits), f.MinScore);
}

errors::Result<SearchPage> MemoryService::hybridSearch(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                                       HybridKind kind) const {
  const std::int64_t offset = f.Offset < 0 ? 0 : f.Offset;
  const std::int64_t limit = PageSize(f.Limit, 10);
  const std::int64_t fetch = limit * 3;

  // The keyword leg gets a context of its own, ended when the vector leg
  // fails: its outcome can no longer matter then. Declared before the join so
  // that it outlives it.
  const ctx::CancelableContext keywordCtx = ctx::WithCancel(ctx);
  auto keyword = executor::Spawn(exec_.get(), [this, &keywordCtx, &f, fetch] {
    return keywordLeg(keywordCtx.context, f, fetch);
  });
  auto vec = vectorLeg(ctx, f, fetch, kind);
  if (!vec) {
    keywordCtx.cancel();
    return errors::Fail(vec.error());  // the join waits for, or withdraws, the keyword leg
  }
  auto kw = keyword.Join();
  if (!kw) return errors::Fail(kw.error());

  log::Default().Info(kind == HybridKind::kDatabaseVectors ? "auto hybrid search completed" : "hybrid search completed",
                      {{"query_len", f.Query.size()}, {"vec_results", vec->size()}, {"kw_results", kw->size()}});

  std::vector<double> fused;
  std::vector<Memory> ranked = fuseResults(std::move(*kw), std::move(*vec), fused);
  const auto total = static_cast<std::int64_t>(ranked.size());
  std::vector<double> pageScores = paginate(std::move(fused), offset, limit);
  SearchPage page{paginate(std::move(ranked), offset, limit), total};
  for (std::size_t i = 0; i < page.memories.size(); ++i) {
    if (!page.memories[i].Score) page.memories[i].Score = pageScores[i];
  }
  populateRelativeAge(page.memories);
  return page;
}

void MemoryService::populateRelativeAge(std::vector<Memory>& page) const {
  const timeutil::Time now = now_();
  for (auto& m : page) m.RelativeAge = relativeAge(m.UpdatedAt, now);
}

}  // namespace ovrin::service
