#pragma once

// The embedding of content an accepted write is about to store.

#include <string_view>
#include <vector>

#include "internal/embed/embedder.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/service/options.hpp"

namespace ovrin::service {

// The vector of text, asked for again after a failure (at most
// retry.attempts calls in all, waiting retry.backoff and then twice as long
// before each further one). A time-out or the end of ctx is not retried: a
// slow endpoint would only be waited for again.
errors::Result<std::vector<float>> EmbedWithRetry(const ctx::Context& ctx, embed::Embedder& embedder,
                                                  std::string_view text, const EmbedRetry& retry);

// Whoever accepted a write has promised to store it: a memory whose
// embedding could not be had is stored without one (keyword and full-text
// search find it at once) after this warning.
void WarnStoredWithoutEmbedding(std::string_view memory_id, const errors::Error& err);

}  // namespace ovrin::service
