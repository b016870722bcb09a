#include "internal/service/embedding_backfill.hpp"

#include <algorithm>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/write_embedding.hpp"

namespace ovrin::service {

namespace {

// The page's embeddings written back in up to `writers` parts at once; the
// number written, or the first failure in the order of the page (a part
// that failed wrote nothing, the others stay written: a resumed run finds
// what is still missing).
errors::Result<std::int64_t> writeBack(const ctx::Context& ctx, repository::MemoryRepo& repo,
                                       std::span<const repository::MemoryEmbedding> batch, std::int64_t writers) {
  const std::size_t parts = std::clamp<std::size_t>(writers < 1 ? 1 : static_cast<std::size_t>(writers), 1,
                                                    std::max<std::size_t>(batch.size(), 1));
  if (parts == 1) return repo.SetEmbeddings(ctx, batch);
  const std::size_t each = (batch.size() + parts - 1) / parts;
  std::vector<std::future<errors::Result<std::int64_t>>> others;
  for (std::size_t first = each; first < batch.size(); first += each) {
    others.push_back(std::async(std::launch::async, [&ctx, &repo, part = batch.subspan(first, std::min(each, batch.size() - first))] {
      return repo.SetEmbeddings(ctx, part);
    }));
  }
  errors::Result<std::int64_t> total = repo.SetEmbeddings(ctx, batch.first(std::min(each, batch.size())));
  for (auto& other : others) {
    auto written = other.get();
    if (!total) continue;
    if (!written) {
      total = errors::Fail(written.error());
    } else {
      *total += *written;
    }
  }
  return total;
}

}  // namespace

errors::Status RunEmbeddingBackfill(const ctx::Context& ctx, repository::MemoryRepo& repo, embed::Embedder& embedder,
                                    const BackfillOptions& options, BackfillProgress progress,
                                    const BackfillReport& report) {
  const auto now = [&options] { return options.now ? options.now() : ctx::Clock::now(); };
  const auto sleep = [&options, &ctx](ctx::Clock::duration d) {
    return options.sleep ? options.sleep(ctx, d) : ctx.SleepFor(d);
  };
  const std::int64_t pageSize = options.pageSize < 1 ? kBackfillPageSize : options.pageSize;

  auto left = repo.CountWithoutEmbedding(ctx);
  if (!left) return errors::Fail(left.error());
  // A resumed run keeps the total it showed, unless more are missing now
  // than it had left to do. Its count of done ones gains the page a crash
  // cut off after its write and before its checkpoint.
  if (progress.total > 0) progress.done = std::max(progress.done, progress.total - *left);
  progress.total = std::max(progress.total, progress.done + *left);
  if (report.started) {
    if (auto st = report.started(progress); !st) return st;
  }

  // Each page takes at least its share of time at the rate: a page slower
  // than that is followed by the next at once, never by a burst that makes
  // up for it.
  std::string after;
  for (;;) {
    const ctx::Clock::time_point pageStart = now();
    auto page = repo.ListWithoutEmbedding(ctx, after, pageSize);
    if (!page) return errors::Fail(page.error());
    if (page->empty()) break;

    std::vector<std::string_view> texts;
    texts.reserve(page->size());
    for (const repository::MemoryText& m : *page) texts.emplace_back(m.content);
    auto vectors = EmbedBatchWithRetry(ctx, embedder, texts, options.retry);
    if (!vectors) return errors::Fail(errors::Wrap("embed memories", vectors.error()));
    if (vectors->size() != page->size()) {
      return errors::Fail(errors::Error("embed memories: " + std::to_string(vectors->size()) + " vectors for " +
                                        std::to_string(page->size()) + " texts"));
    }
    std::vector<repository::MemoryEmbedding> batch;
    batch.reserve(page->size());
    for (std::size_t i = 0; i < page->size(); ++i) {
      batch.push_back({std::move((*page)[i].id), std::move((*vectors)[i])});
    }
    auto written = writeBack(ctx, repo, batch, options.writers);
    if (!written) return errors::Fail(written.error());
    progress.done += *written;
    progress.total = std::max(progress.total, progress.done);
    if (report.advanced) {
      if (auto st = report.advanced(progress); !st) return st;
    }

    after = batch.back().id;
    if (static_cast<std::int64_t>(batch.size()) < pageSize) break;  // that was the last page
    if (options.rate > 0) {
      const auto due = pageStart + std::chrono::duration_cast<ctx::Clock::duration>(std::chrono::duration<double>(
                                       static_cast<double>(batch.size()) / options.rate));
      if (const auto t = now(); due > t && !sleep(due - t)) {
        const auto err = ctx.Err();
        return errors::Fail(err ? *err : errors::Error("embedding backfill stopped"));
      }
    }
  }
  return {};
}

}  // namespace ovrin::service
