#pragma once

// Whether a tenant's vector column fits the vectors the configured
// embedding model makes. A table keeps the width it was created with; when
// that is not the configured width, the tenant's memories are stored without
// embeddings (keyword and full-text search still find them) rather than
// every write failing at the database.

#include <memory>
#include <string>
#include <string_view>

#include "internal/embed/embedder.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/repository/repository.hpp"

namespace ovrin::service {

struct TenantEmbedding {
  // What the tenant's services embed with: the configured embedder, or null
  // when there is none or the tenant's column does not fit its vectors.
  std::shared_ptr<embed::Embedder> embedder;
  // Why the tenant is embedded no more although an embedder is configured
  // (for answers such as the backfill's 409); empty when nothing stands in
  // the way.
  std::string misfit;
  // False when the column could not be read (the database is away): the
  // embedder is kept, as before the check, and the decision is made again.
  bool settled = true;
};

// Decides for the tenant behind repo, reading its column once. With a
// database-side model (autoModel) the database embeds and nothing is
// checked. A misfit is logged as one WARN on logger, naming both widths.
TenantEmbedding FitTenantEmbedding(const ctx::Context& ctx, repository::MemoryRepo& repo,
                                   std::shared_ptr<embed::Embedder> embedder,
                                   std::string_view autoModel, std::string_view tenantID,
                                   const log::Logger& logger);

}  // namespace ovrin::service
