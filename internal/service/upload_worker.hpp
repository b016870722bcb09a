#pragma once

// Works off the import queue: claims pending upload tasks, imports each file
// into its tenant's database in chunks with a checkpoint per chunk, and
// removes the file once the task is done or has failed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/embed/embedder.hpp"
#include "internal/llm/client.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/embedding_backfill.hpp"
#include "internal/service/import_files.hpp"
#include "internal/service/ingest_service.hpp"
#include "internal/service/tenant_services.hpp"
#include "internal/service/ingest_types.hpp"
#include "internal/service/options.hpp"
#include "internal/tenant/pool.hpp"

namespace ovrin::service {

inline constexpr std::int64_t uploadMemoryBatchSize = 100;
inline constexpr std::int64_t uploadChunkSize = 50;
inline constexpr std::chrono::minutes defaultTaskTimeout{30};
inline constexpr std::chrono::hours defaultMissingFileTimeout{1};

struct UploadWorkerConfig {
  std::shared_ptr<repository::UploadTaskRepo> tasks;
  std::shared_ptr<repository::TenantRepo> tenants;
  std::shared_ptr<tenant::TenantPool> pool;
  // The tenants' services, shared with the API (built with the values below).
  std::shared_ptr<const TenantServicesCache> services;
  std::shared_ptr<embed::Embedder> embedder;  // may be null
  std::string autoModel;
  IngestMode mode;  // empty: "smart"
  log::Logger logger = log::Default();
  std::int64_t concurrency = 5;  // below 1: 5
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(5);
  ServiceOptions serviceOptions;
  // Memories per second an embedding backfill writes at most (not above 0:
  // no pause between its pages).
  double backfillRate = kDefaultBackfillRate;
  // How long a "processing" task has gone without an update before the
  // start-up reset puts it back in the queue (not above 0: 30 minutes).
  std::chrono::nanoseconds staleTimeout = defaultTaskTimeout;
  // A task whose file is not on this process's disk goes back to the queue
  // for a replica that has it, until the task is this old (counted from
  // its upload); then the file is taken to exist nowhere and the task fails
  // (not above 0: one hour).
  std::chrono::nanoseconds missingFileTimeout = defaultMissingFileTimeout;
  // Told what became of each task taken up: "done", "failed" or "requeued".
  // May be empty.
  std::function<void(std::string_view outcome)> countTask = nullptr;
};

class UploadWorker {
 public:
  explicit UploadWorker(UploadWorkerConfig cfg);

  // The loop: resets stale claims once, then polls until ctx ends. Fails
  // only when the reset fails.
  errors::Status Run(const ctx::Context& ctx) const;

  // Imports one claimed task; failures are recorded on the task.
  errors::Status processTask(const ctx::Context& ctx, const domain::UploadTask& task) const;

 private:
  // embedder: the tenant's (null: none, or its column does not fit).
  errors::Status importMemories(const ctx::Context& taskCtx, const domain::UploadTask& task, std::string_view data,
                                repository::MemoryRepo& repo, embed::Embedder* embedder) const;
  // Memory-file entries as stored, with their embeddings when the service
  // computes them and they fit.
  errors::Result<std::vector<domain::Memory>> memoryBatch(const ctx::Context& taskCtx, const domain::UploadTask& task,
                                                          const MemoryFile& file, std::size_t begin,
                                                          std::size_t end, embed::Embedder* embedder) const;
  errors::Status backfillEmbeddings(const ctx::Context& taskCtx, const domain::UploadTask& task, sql::Database& db,
                                    repository::MemoryRepo& repo) const;
  // Whether imports and backfills compute embeddings here.
  [[nodiscard]] bool embedsHere() const { return cfg_.embedder != nullptr && cfg_.autoModel.empty(); }
  errors::Status importSession(const ctx::Context& taskCtx, const domain::UploadTask& task, std::string_view data,
                               const IngestService& ingest) const;
  // Whether the task was uploaded longer ago than a replica holding its
  // file would take to claim it.
  [[nodiscard]] bool missingTooLong(const domain::UploadTask& task) const;
  errors::Status failTask(const ctx::Context& ctx, const errors::Error& err, const domain::UploadTask& task) const;
  void cleanupFile(const domain::UploadTask& task) const;
  void count(std::string_view outcome) const;

  UploadWorkerConfig cfg_;
};

std::shared_ptr<UploadWorker> NewUploadWorker(UploadWorkerConfig cfg);

// The ID of a memory-file entry: the task's ID with its last eight hex
// digits replaced by the entry's position, so a batch written again after a
// crash names the memories it wrote the first time.
std::string importedMemoryID(std::string_view taskID, std::int64_t position);

}  // namespace ovrin::service
