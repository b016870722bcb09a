#include "internal/service/write_embedding.hpp"

#include "internal/platform/http/http_client.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::service {

errors::Result<std::vector<float>> EmbedWithRetry(const ctx::Context& ctx, embed::Embedder& embedder,
                                                  std::string_view text, const EmbedRetry& retry) {
  auto wait = retry.backoff;
  for (int attempt = 1;; ++attempt) {
    auto vec = embedder.Embed(ctx, text);
    if (vec || attempt >= retry.attempts || ctx.Done()) return vec;
    if (errors::Is(vec.error(), ctx::ErrDeadlineExceeded) || vec.error().As<http::TimeoutError>() != nullptr) {
      return vec;
    }
    if (!ctx.SleepFor(wait)) return vec;
    wait *= 2;
  }
}

void WarnStoredWithoutEmbedding(std::string_view memory_id, const errors::Error& err) {
  log::Default().Warn("embedding failed, memory stored without embedding", {{"memory_id", memory_id}, {"err", err}});
}

}  // namespace ovrin::service
