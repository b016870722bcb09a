/*
 * Decides which embedding failures are worth another call and runs single and batch requests under
 * that rule. Both wrappers hand their call to WithEmbedRetry, which consults retryableEmbedFailure
 * after each failure and returns the last outcome.
 */
#include "internal/service/write_embedding.hpp"

#include "internal/embed/width_check.hpp"
#include "internal/platform/http/http_client.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::service {

bool retryableEmbedFailure(const errors::Error& err) {
  // Any one of the three causes rules out another call; every other error, such as a status 500,
  // counts as transient.
  return !errors::Is(err, ctx::ErrDeadlineExceeded) && err.As<http::TimeoutError>() == nullptr &&
         !wrongEmbeddingWidth(err);
}

bool wrongEmbeddingWidth(const errors::Error& err) { return err.As<embed::WrongWidth>() != nullptr; }

errors::Result<std::vector<float>> EmbedWithRetry(const ctx::Context& ctx, embed::Embedder& embedder,
                                                  std::string_view text, const EmbedRetry& retry) {
  // Capturing by reference is enough, as WithEmbedRetry makes every call before it returns.
  return WithEmbedRetry(ctx, retry, [&] { return embedder.Embed(ctx, text); });
}

errors::Result<std::vector<std::vector<float>>> EmbedBatchWithRetry(const ctx::Context& ctx,
                                                                    embed::Embedder& embedder,
                                                                    std::span<const std::string_view> texts,
                                                                    const EmbedRetry& retry) {
  return WithEmbedRetry(ctx, retry, [&] { return embedder.EmbedBatch(ctx, texts); });
}

void WarnStoredWithoutEmbedding(std::string_view memory_id, const errors::Error& err) {
  log::Default().Warn("embedding failed, memory stored without embedding", {{"memory_id", memory_id}, {"err", err}});
}

}  // namespace ovrin::service
