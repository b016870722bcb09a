/*
 * Asks the embedder for one vector and logs how its length compares with the configured width, on
 * a thread that EmbeddingProbe owns. A failed call ends in a log line, and nothing is returned to
 * the caller.
 */
#include "cmd/ovrin-server/embedding_probe.hpp"

#include <utility>

namespace ovrin::server {

namespace {

constexpr std::string_view kProbeText = "embedding width probe";

}  // namespace

void probeEmbeddingWidth(const ctx::Context& ctx, embed::Embedder& embedder,
                         std::int64_t configured, const log::Logger& logger) {
  auto vec = embedder.Embed(ctx, kProbeText);
  if (!vec) {
    logger.Warn("embedding endpoint probe failed", {{"err", vec.error()}});
    return;
  }
  const auto dims = static_cast<std::int64_t>(vec->size());
  if (dims == configured) {
    logger.Info("embedding endpoint probed", {{"dims", dims}, {"configured_dims", configured}});
    return;
  }
  logger.Warn(
      "the embedding endpoint answers another width than OVRIN_EMBED_DIMS; memories are stored "
      "without embeddings",
      {{"dims", dims}, {"configured_dims", configured}});
}

EmbeddingProbe::EmbeddingProbe(std::shared_ptr<embed::Embedder> embedder, std::int64_t configured,
                               log::Logger logger)
    : ctx_(ctx::WithCancel(ctx::Context::Background())),
      thread_([this, embedder = std::move(embedder), configured, logger = std::move(logger)] {
        // Reads ctx_, which is declared before thread_ and is therefore built before the thread
        // starts.
        probeEmbeddingWidth(ctx_.context, *embedder, configured, logger);
      }) {}

EmbeddingProbe::~EmbeddingProbe() {
  Stop();
}

// Cancels before joining, so the wait need not last the whole call. The joinable check lets the
// destructor run after an explicit Stop.
void EmbeddingProbe::Stop() {
  ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ovrin::server
