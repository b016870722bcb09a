#pragma once

// The embeddings of content about to be stored, asked for again after a
// transient failure.

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/embed/embedder.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/service/options.hpp"

namespace ovrin::service {

// Whether a failed embedding call is worth making again: a time-out (the
// caller's deadline or the client's own) is not, a slow endpoint would only
// be waited for again; nor is an answer of the wrong width, which the same
// model gives again.
bool retryableEmbedFailure(const errors::Error& err);

// Whether the embedding could not be used because its length is not the
// configured width (embed::WrongWidth).
bool wrongEmbeddingWidth(const errors::Error& err);

// Runs call (returning errors::Result<T>) at most retry.attempts times,
// waiting retry.backoff and then twice as long before each further one,
// while the failure is retryable and ctx has not ended. The last outcome.
template <class Call>
auto WithEmbedRetry(const ctx::Context& ctx, const EmbedRetry& retry, Call&& call) -> decltype(call()) {
  auto wait = retry.backoff;
  for (int attempt = 1;; ++attempt) {
    auto got = call();
    if (got || attempt >= retry.attempts || ctx.Done() || !retryableEmbedFailure(got.error())) return got;
    if (!ctx.SleepFor(wait)) return got;
    wait *= 2;
  }
}

// The vector of text, under WithEmbedRetry.
errors::Result<std::vector<float>> EmbedWithRetry(const ctx::Context& ctx, embed::Embedder& embedder,
                                                  std::string_view text, const EmbedRetry& retry);

// The vectors of texts in their order, the whole batch asked for again
// under WithEmbedRetry.
errors::Result<std::vector<std::vector<float>>> EmbedBatchWithRetry(const ctx::Context& ctx,
                                                                    embed::Embedder& embedder,
                                                                    std::span<const std::string_view> texts,
                                                                    const EmbedRetry& retry);

// Whoever accepted a write has promised to store it: a memory whose
// embedding could not be had is stored without one (keyword and full-text
// search find it at once) after this warning.
void WarnStoredWithoutEmbedding(std::string_view memory_id, const errors::Error& err);

}  // namespace ovrin::service
