/*
 * Decides whether a tenant keeps the configured embedder by comparing the width of its embedding
 * column with the embedder's dimensions. The embedder is handed back unchanged unless both widths
 * are known and differ; then it is replaced by null, with a warning and a reason.
 */
#include "internal/service/embedding_fit.hpp"

#include <fmt/format.h>

#include <utility>

#include "internal/domain/types.hpp"

namespace ovrin::service {

TenantEmbedding FitTenantEmbedding(const ctx::Context& ctx, repository::MemoryRepo& repo,
                                   std::shared_ptr<embed::Embedder> embedder,
                                   std::string_view autoModel, std::string_view tenantID,
                                   const log::Logger& logger) {
  // Checked before the column is read, so these tenants cost no query; a null embedder comes back
  // null with an empty misfit.
  if (embedder == nullptr || !autoModel.empty()) return {std::move(embedder), {}, true};
  auto width = repo.EmbeddingWidth(ctx);
  if (!width) return {std::move(embedder), {}, false};
  const std::int64_t configured = embedder->Dims();
  // A column without a fixed width takes any vector.
  if (!width->has_value() || **width == configured) return {std::move(embedder), {}, true};
  const std::int64_t column = **width;
  logger.Warn(
      "the tenant's embedding column has another width than the configured embeddings; its "
      "memories are stored "
      "without embeddings",
      {{"tenant_id", domain::LoggableTenantID(tenantID)},
       {"column_dims", column},
       {"configured_dims", configured}});
  return {
      nullptr,
      fmt::format(
          "the tenant's embedding column is vector({}) and the embeddings are configured for {} "
          "dimensions (OVRIN_EMBED_DIMS)",
          column, configured),
      true};
}

}  // namespace ovrin::service
