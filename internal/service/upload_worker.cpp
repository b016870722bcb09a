#include "internal/service/upload_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/domain/errors.hpp"
#include "internal/platform/strings/quote.hpp"
#include "internal/service/import_files.hpp"
#include "internal/service/ingest_service.hpp"
#include "internal/service/storable.hpp"
#include "internal/service/store_retry.hpp"
#include "internal/service/tenant_schema.hpp"
#include "internal/service/tenant_services.hpp"
#include "internal/service/embedding_fit.hpp"
#include "internal/service/write_embedding.hpp"
#include "internal/tenant/dsn.hpp"

namespace ovrin::service {

namespace {

// Stands in for the agent name when a task carries none, both in UpdatedBy of imported memories
// and in the ingest calls.
constexpr std::string_view kWorkerAgent = "upload-worker";

// A file that is not there is kept apart from a read error, because processTask requeues the task
// for the first and fails it for the second.
struct FileRead {
  std::string data;
  bool missing = false;
};

// Reads in pieces of up to 64 KiB until read returns 0. An empty file gives empty data with
// missing still false; only ENOENT on open sets missing, so a permission problem, for example, is
// an error.
errors::Result<FileRead> readWholeFile(const std::string& path) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.missing = true;
      return out;
    }
    return errors::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before it delivered data, so trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      const int err = errno;
      ::close(fd);
      return errors::Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Rounds up, and size must be positive. With size 50, 0 items give 0 chunks, 50 give 1 and 51 give
// 2.
std::int64_t chunksOf(std::size_t n, std::int64_t size) {
  return (static_cast<std::int64_t>(n) + size - 1) / size;
}

// What a failed task shows in the task list when that differs from its full
// error: a database's own words (driver text, server messages with values
// from the file) stay in the log.
struct ShownTaskError {
  std::string text;
  // The database was slow or out of reach rather than refusing anything:
  // the task waits in the queue for it instead of failing.
  bool unavailable = false;
};

// A failed step that reached a database: the task shows the step and a
// plain reason, the log the whole cause.
errors::Error storageFailure(std::string_view step, const errors::Error& cause) {
  std::string_view reason = "database error (details in the server log)";
  if (errors::Is(cause, domain::ErrNotFound)) {
    reason = "not found";
  } else if (errors::Is(cause, ctx::ErrDeadlineExceeded)) {
    reason = "timed out";
  } else if (errors::Is(cause, ctx::ErrCanceled)) {
    reason = "canceled";
  }
  const bool unavailable = errors::Is(cause, ctx::ErrDeadlineExceeded) || transientStoreFailure(cause);
  return errors::Error::WithDetail(std::string(step) + ": " + cause.Message(),
                                   ShownTaskError{std::string(step) + ": " + std::string(reason), unavailable}, cause);
}

bool databaseUnavailable(const errors::Error& err) {
  const ShownTaskError* shown = err.As<ShownTaskError>();
  return shown != nullptr && shown->unavailable;
}

constexpr std::size_t maxMemoryTypeRunes = 20;  // the memory_type column

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Why the memory-file entry cannot be stored as it is ("content contains a
// NUL character"), or nothing.
std::optional<std::string> entryFault(const MemoryFileEntry& e, const repository::StorageRules& rules) {
  if (!e.RestoreFault.empty()) return e.RestoreFault;
  if (e.Restored) {
    if (auto f = identifierFault(e.Restored->UpdatedBy, rules)) return "updated_by " + *f;
  }
  if (auto f = textFault(e.Content, rules)) return "content " + *f;
  if (auto f = identifierFault(e.Source, rules)) return "source " + *f;
  if (auto f = textFault(e.MemoryType, rules)) return "memory_type " + *f;
  if (runeCount(e.MemoryType) > maxMemoryTypeRunes) {
    return "memory_type too long (max " + std::to_string(maxMemoryTypeRunes) + " characters)";
  }
  for (std::size_t i = 0; i < e.Tags.size(); ++i) {
    if (auto f = textFault(e.Tags[i], rules)) return "tags[" + std::to_string(i) + "] " + *f;
  }
  auto metadata = marshalMetadata(e.Metadata);
  if (!metadata) return "metadata " + metadata.error().Message();
  if (!metadata->empty()) {
    if (auto f = jsonFault(metadata->text, rules)) return "metadata " + *f;
  }
  return std::nullopt;
}

}  // namespace

// Derives the ID from the task and the entry's position in the file, so a repeated import produces
// the same IDs and runs into the duplicate key that importMemories recognises. For a task ID of 36
// characters and position 10, the first 28 characters stay and the last 8 become 0000000a.
std::string importedMemoryID(std::string_view taskID, std::int64_t position) {
  std::string id(taskID);
  // Other lengths are padded on the left with zeros or cut to 36, since the replace below needs 8
  // characters from offset 28.
  if (id.size() != 36) id = fmt::format("{:0>36}", id.substr(0, 36));
  const std::string tail = fmt::format("{:08x}", static_cast<std::uint32_t>(position));
  id.replace(28, 8, tail);
  return id;
}

UploadWorker::UploadWorker(UploadWorkerConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.concurrency < 1) cfg_.concurrency = 5;
  if (cfg_.mode.empty()) cfg_.mode = "smart";
  if (cfg_.staleTimeout.count() <= 0) cfg_.staleTimeout = defaultTaskTimeout;
  if (cfg_.missingFileTimeout.count() <= 0) cfg_.missingFileTimeout = defaultMissingFileTimeout;
}

bool UploadWorker::missingTooLong(const domain::UploadTask& task) const {
  // The upload time is the database's clock; like the stale-claim reset,
  // this relies on it agreeing with ours.
  const timeutil::Time now = timeutil::Time::Now();
  const auto age = std::chrono::seconds(now.UnixSeconds() - task.CreatedAt.UnixSeconds()) +
                   std::chrono::nanoseconds(now.Nanos() - task.CreatedAt.Nanos());
  return !task.CreatedAt.IsZero() && age > cfg_.missingFileTimeout;
}

std::shared_ptr<UploadWorker> NewUploadWorker(UploadWorkerConfig cfg) {
  return std::make_shared<UploadWorker>(std::move(cfg));
}

// Blocks until the context ends. Only a failed reset at the start makes it return an error; later
// failures to fetch or to process are logged and polling goes on.
errors::Status UploadWorker::Run(const ctx::Context& ctx) const {
  const log::Logger& logger = cfg_.logger;
  logger.Info("upload worker started");
  // Logs the stop from its destructor, so that the early returns below are covered as well.
  struct Stopped {
    const log::Logger& logger;
    ~Stopped() { logger.Info("upload worker stopped"); }
  } stopped{logger};

  auto reset = cfg_.tasks->ResetProcessing(ctx, cfg_.staleTimeout);
  // Told to stop before it began: nothing went wrong.
  if (!reset && ctx.Done()) return {};
  if (!reset) return errors::Fail(errors::Wrap("reset processing tasks", reset.error()));
  if (*reset > 0) logger.Info("reset processing upload tasks", {{"count", *reset}});

  // Sleeps before each fetch, the first included, so new work waits up to one interval. The
  // sleep's false result is the way out of the loop.
  while (ctx.SleepFor(std::chrono::duration_cast<ctx::Clock::duration>(cfg_.pollInterval))) {
    // The limit on claimed tasks is also the limit on threads, as each task gets one.
    auto claimed = cfg_.tasks->FetchPending(ctx, cfg_.concurrency);
    if (!claimed) {
      logger.Error("fetch pending upload tasks failed", {{"err", claimed.error()}});
      continue;
    }
    if (claimed->empty()) continue;
    logger.Info("processing upload tasks", {{"count", claimed->size()}});
    std::vector<std::thread> jobs;
    jobs.reserve(claimed->size());
    for (const domain::UploadTask& task : *claimed) {
      // task refers into claimed and is used on another thread, which holds only because claimed
      // stays unchanged until the joins below. An error is logged here and does not affect the
      // other tasks.
      jobs.emplace_back([this, &ctx, &task, &logger] {
        if (auto st = processTask(ctx, task); !st) {
          logger.Error("task processing error", {{"task_id", task.TaskID}, {"err", st.error()}});
        }
      });
    }
    // The next fetch waits for the slowest task of this round. Joining is also required because
    // destroying a joinable thread terminates the process.
    for (std::thread& job : jobs) job.join();
  }
  return {};
}

errors::Status UploadWorker::processTask(const ctx::Context& ctx, const domain::UploadTask& task) const {
  auto bounded = ctx::WithTimeout(ctx, defaultTaskTimeout);
  const ctx::Context& taskCtx = bounded.context;

  auto t = cfg_.tenants->GetByID(taskCtx, task.TenantID);
  if (!t) return failTask(ctx, storageFailure("resolve tenant", t.error()), task);
  auto dsn = tenant::DSNForBackend(*t, cfg_.pool->Backend());
  if (!dsn) return failTask(ctx, errors::Wrap("get tenant db", dsn.error()), task);
  const auto requeue = [&] {
    if (auto st = cfg_.tasks->UpdateStatus(ctx, task.TaskID, domain::kTaskPending, ""); !st) {
      cfg_.logger.Error("failed to requeue task", {{"task_id", task.TaskID}, {"err", st.error()}});
    }
    count("requeued");
  };
  // A tenant database slower than its check, or out of reach, is waited
  // for in the queue: the task keeps its file and its checkpoint and goes
  // on from there at a later poll. (At shutdown it stays claimed and is
  // reset at the next start.)
  const auto waitForDatabase = [&](const errors::Error& err) {
    if (ctx.Done() || !databaseUnavailable(err)) return false;
    cfg_.logger.Warn("tenant database unavailable, requeueing task",
                     {{"task_id", task.TaskID}, {"err", err}});
    requeue();
    return true;
  };

  auto db = cfg_.pool->Get(taskCtx, t->ID, *dsn);
  if (!db) {
    const errors::Error err = storageFailure("get tenant db", db.error());
    if (waitForDatabase(err)) return {};
    return failTask(ctx, err, task);
  }

  // The tenant's services, the same the API uses: a tenant whose vector
  // column has another width gets no embeddings.
  const std::shared_ptr<const TenantServices> svc =
      cfg_.services->Resolve(domain::AuthInfo{.AgentName = "", .TenantID = t->ID, .TenantDB = *db});
  repository::MemoryRepo* repo = svc->repo.get();

  errors::Status imported;
  if (task.FileType == domain::kFileEmbeddings) {
    // No file: the tenant's memories are the input.
    imported = svc->embeddingMisfit.empty() ? backfillEmbeddings(taskCtx, task, **db, *repo)
                                            : errors::Fail("embedding backfill: " + svc->embeddingMisfit);
    // A backfill longer than a task's time goes on at a later poll from
    // where it stopped, as after a restart.
    if (!imported && taskCtx.Done() && !ctx.Done()) {
      cfg_.logger.Info("embedding backfill ran out of its time, requeueing task", {{"task_id", task.TaskID}});
      requeue();
      return {};
    }
  } else {
    auto file = readWholeFile(task.FilePath);
    if (!file) return failTask(ctx, errors::Wrap("read upload file", file.error()), task);
    if (file->missing && missingTooLong(task)) {
      return failTask(ctx,
                      errors::Error(fmt::format("upload file not found on any replica within {} of the upload: {}",
                                                timeutil::FormatDuration(cfg_.missingFileTimeout), task.FilePath)),
                      task);
    }
    if (file->missing) {
      cfg_.logger.Info("upload file not found locally, requeueing task",
                       {{"task_id", task.TaskID}, {"path", task.FilePath}});
      requeue();
      return {};
    }
    if (task.FileType == domain::kFileMemory) {
      imported = importMemories(taskCtx, task, file->data, *repo, svc->embedder.get());
    } else if (task.FileType == domain::kFileSession) {
      imported = importSession(taskCtx, task, file->data, *svc->ingest);
    } else {
      imported = errors::Fail("unsupported file type " + strings::Quote(task.FileType));
    }
  }
  if (!imported) {
    if (waitForDatabase(imported.error())) return {};
    return failTask(ctx, imported.error(), task);
  }

  if (auto st = cfg_.tasks->UpdateStatus(ctx, task.TaskID, domain::kTaskDone, ""); !st) {
    cfg_.logger.Error("task completed but status update failed - file retained for retry",
                      {{"task_id", task.TaskID}, {"err", st.error()}});
    return errors::Fail(errors::Wrap("update task status done", st.error()));
  }
  cleanupFile(task);
  cfg_.logger.Info("upload task completed", {{"task_id", task.TaskID}});
  count("done");
  return {};
}

void UploadWorker::count(std::string_view outcome) const {
  if (cfg_.countTask) cfg_.countTask(outcome);
}

errors::Status UploadWorker::importMemories(const ctx::Context& taskCtx, const domain::UploadTask& task,
                                            std::string_view data, repository::MemoryRepo& repo,
                                            embed::Embedder* embedder) const {
  const MemoryFile file = parseMemoryFile(data, task.AgentID);
  const std::size_t n = file.Memories.size();
  // Like a file whose metadata cannot be encoded, an entry the database
  // cannot hold fails the task, before anything of the file is written.
  const repository::StorageRules rules = repo.Rules();
  if (auto f = identifierFault(file.AgentID, rules)) return errors::Fail("import: agent_id " + *f);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto f = entryFault(file.Memories[i], rules)) {
      return errors::Fail("import: entry " + std::to_string(i + 1) + ": " + *f);
    }
  }
  if (auto st = cfg_.tasks->UpdateTotalChunks(taskCtx, task.TaskID, chunksOf(n, uploadMemoryBatchSize)); !st) {
    return errors::Fail(storageFailure("update total chunks", st.error()));
  }
  const std::int64_t batches = chunksOf(n, uploadMemoryBatchSize);
  const auto prepare = [&](const ctx::Context& c, std::int64_t k) {
    const std::size_t begin = static_cast<std::size_t>(k * uploadMemoryBatchSize);
    const std::size_t end = std::min(n, begin + static_cast<std::size_t>(uploadMemoryBatchSize));
    return memoryBatch(c, task, file, begin, end, embedder);
  };
  // With embeddings to ask for, the next batch is embedded while this one
  // is stored: the endpoint's wait and the database's overlap. The next
  // batch's context ends on every way out, so the wait for it is short.
  const ctx::CancelableContext nextCtx = ctx::WithCancel(taskCtx);
  std::future<errors::Result<std::vector<domain::Memory>>> next;
  struct CancelNext {
    const ctx::CancelableContext& c;
    ~CancelNext() { c.cancel(); }
  } cancelNext{nextCtx};
  for (std::int64_t k = std::max<std::int64_t>(task.DoneChunks, 0); k < batches; ++k) {
    auto batch = next.valid() ? next.get() : prepare(taskCtx, k);
    if (embedsHere() && embedder != nullptr && k + 1 < batches) {
      next = std::async(std::launch::async, [&prepare, &nextCtx, k] { return prepare(nextCtx.context, k + 1); });
    }
    if (!batch) return errors::Fail(batch.error());
    const std::size_t begin = static_cast<std::size_t>(k * uploadMemoryBatchSize);
    std::vector<const domain::Memory*> refs, restored;
    refs.reserve(batch->size());
    for (std::size_t i = 0; i < batch->size(); ++i) {
      (file.Memories[begin + i].Restored ? restored : refs).push_back(&(*batch)[i]);
    }
    // Exported memories first: restoring skips those already there, so a
    // batch repeated after a crash restores nothing twice.
    if (auto st = repo.Restore(taskCtx, restored); !st) {
      return errors::Fail(storageFailure("restore memories", st.error()));
    }
    if (auto st = repo.BulkCreate(taskCtx, refs); !st) {
      // A batch is written whole or not at all, and its IDs are its own: a
      // duplicate means an earlier run wrote it and stopped before its
      // checkpoint.
      if (!errors::Is(st.error(), domain::ErrDuplicateKey)) {
        return errors::Fail(storageFailure("bulk create memories", st.error()));
      }
      cfg_.logger.Info("upload batch already stored", {{"task_id", task.TaskID}, {"batch", k}});
    }
    // The checkpoint follows the commit, so a crash between the two repeats
    // the batch (harmlessly, above) instead of skipping it for good.
    if (auto st = cfg_.tasks->UpdateProgress(taskCtx, task.TaskID, k + 1); !st) {
      return errors::Fail(storageFailure("checkpoint progress", st.error()));
    }
  }
  return {};
}

errors::Result<std::vector<domain::Memory>> UploadWorker::memoryBatch(const ctx::Context& taskCtx,
                                                                     const domain::UploadTask& task,
                                                                     const MemoryFile& file, std::size_t begin,
                                                                     std::size_t end,
                                                                     embed::Embedder* embedder) const {
  const std::string updatedBy = task.AgentID.empty() ? std::string(kWorkerAgent) : task.AgentID;
  std::vector<domain::Memory> batch;
  batch.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const MemoryFileEntry& e = file.Memories[i];
    auto metadata = marshalMetadata(e.Metadata);
    if (!metadata) return errors::Fail(errors::Wrap("marshal memory metadata", metadata.error()));
    domain::Memory m;
    m.ID = importedMemoryID(task.TaskID, static_cast<std::int64_t>(i));
    m.Content = e.Content;
    m.Source = e.Source;
    m.Tags = e.Tags;
    m.Metadata = std::move(*metadata);
    m.MemoryType = e.MemoryType.empty() ? std::string(domain::kTypeInsight) : e.MemoryType;
    m.AgentID = e.AgentID.empty() ? file.AgentID : e.AgentID;
    m.SessionID = e.SessionID;
    m.State = std::string(domain::kStateActive);
    m.Version = 1;
    m.UpdatedBy = updatedBy;
    if (const auto& r = e.Restored) {
      // The memory as exported: no agent there means none, not the file's.
      m.ID = r->ID;
      m.AgentID = e.AgentID;
      m.State = r->State;
      m.Version = r->Version;
      m.CreatedAt = r->CreatedAt;
      m.UpdatedAt = r->UpdatedAt;
      m.SupersededBy = r->SupersededBy;
      m.UpdatedBy = r->UpdatedBy;
    }
    batch.push_back(std::move(m));
  }
  if (!embedsHere() || embedder == nullptr) return batch;

  // One batched request for the entries with content (an endpoint refuses
  // an empty input; such an entry is stored without an embedding).
  std::vector<std::string_view> texts;
  std::vector<domain::Memory*> targets;
  texts.reserve(batch.size());
  targets.reserve(batch.size());
  for (domain::Memory& m : batch) {
    if (m.Content.empty()) continue;
    texts.emplace_back(m.Content);
    targets.push_back(&m);
  }
  if (texts.empty()) return batch;
  auto vectors = EmbedBatchWithRetry(taskCtx, *embedder, texts, cfg_.serviceOptions.embedRetry);
  if (auto ended = taskCtx.Err()) return errors::Fail(errors::Wrap("embed memories", *ended));
  if (!vectors || vectors->size() != targets.size()) {
    // As with a single write: the memories are kept without embeddings,
    // found by keyword search until a backfill gives them one.
    const errors::Error err = !vectors ? vectors.error()
                                       : errors::Error(std::to_string(vectors->size()) + " vectors for " +
                                                       std::to_string(targets.size()) + " texts");
    cfg_.logger.Warn("embedding failed, import batch stored without embeddings",
                     {{"task_id", task.TaskID}, {"entries", targets.size()}, {"err", err}});
    return batch;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) targets[i]->Embedding = std::move((*vectors)[i]);
  return batch;
}

errors::Status UploadWorker::backfillEmbeddings(const ctx::Context& taskCtx, const domain::UploadTask& task,
                                                sql::Database& db, repository::MemoryRepo& repo) const {
  // Checked when the task was queued; the configuration may have changed
  // since.
  if (cfg_.embedder == nullptr) return errors::Fail("embedding backfill: no embedding service configured");
  if (!cfg_.autoModel.empty()) return errors::Fail("embedding backfill: the database computes the embeddings");
  if (auto st = ensureEmbeddingWriteTrigger(taskCtx, db, cfg_.pool->Backend()); !st) {
    return errors::Fail(storageFailure("prepare embedding writes", st.error()));
  }
  std::int64_t shownTotal = task.TotalChunks;
  const BackfillReport report{
      .started =
          [&](const BackfillProgress& p) -> errors::Status {
            if (auto st = cfg_.tasks->UpdateTotalChunks(taskCtx, task.TaskID, p.total); !st) {
              return errors::Fail(storageFailure("update total chunks", st.error()));
            }
            shownTotal = p.total;
            return {};
          },
      .advanced =
          [&](const BackfillProgress& p) -> errors::Status {
            if (p.total != shownTotal) {
              if (auto st = cfg_.tasks->UpdateTotalChunks(taskCtx, task.TaskID, p.total); !st) {
                return errors::Fail(storageFailure("update total chunks", st.error()));
              }
              shownTotal = p.total;
            }
            if (auto st = cfg_.tasks->UpdateProgress(taskCtx, task.TaskID, p.done); !st) {
              return errors::Fail(storageFailure("checkpoint progress", st.error()));
            }
            return {};
          },
  };
  BackfillOptions options;
  options.rate = cfg_.backfillRate;
  options.retry = cfg_.serviceOptions.embedRetry;
  options.writers = kBackfillWriters;
  cfg_.logger.Info("embedding backfill started", {{"task_id", task.TaskID}, {"done", task.DoneChunks}});
  return RunEmbeddingBackfill(taskCtx, repo, *cfg_.embedder, options,
                              {.total = task.TotalChunks, .done = task.DoneChunks}, report);
}

errors::Status UploadWorker::importSession(const ctx::Context& taskCtx, const domain::UploadTask& task,
                                           std::string_view data, const IngestService& ingest) const {
  auto file = parseSessionFile(data);
  if (!file) return errors::Fail(errors::Wrap("parse session file", file.error()));
  const std::string agent = file->AgentID.empty() ? task.AgentID : file->AgentID;
  const std::string session = file->SessionID.empty() ? task.SessionID : file->SessionID;
  const std::size_t n = file->Messages.size();
  if (auto st = cfg_.tasks->UpdateTotalChunks(taskCtx, task.TaskID, chunksOf(n, uploadChunkSize)); !st) {
    return errors::Fail(storageFailure("update total chunks", st.error()));
  }
  const std::string agentName = task.AgentID.empty() ? std::string(kWorkerAgent) : task.AgentID;
  for (std::int64_t k = 0; k * uploadChunkSize < static_cast<std::int64_t>(n); ++k) {
    if (k < task.DoneChunks) continue;
    const std::size_t begin = static_cast<std::size_t>(k * uploadChunkSize);
    const std::size_t end = std::min(n, begin + static_cast<std::size_t>(uploadChunkSize));
    IngestRequest req;
    req.Messages.assign(file->Messages.begin() + static_cast<std::ptrdiff_t>(begin),
                        file->Messages.begin() + static_cast<std::ptrdiff_t>(end));
    req.SessionID = session;
    req.AgentID = agent;
    req.Mode = cfg_.mode;
    // A raw chunk is one memory with an ID of its own (chunk positions and
    // memory-file entry positions never meet in one task).
    req.RawMemoryID = importedMemoryID(task.TaskID, k);
    if (auto result = ingest.Ingest(taskCtx, agentName, req); !result) {
      // Refused input is told as it is; anything else failed in storage.
      if (errors::Is(result.error(), domain::ErrValidation)) {
        return errors::Fail(errors::Wrap("ingest session chunk", result.error()));
      }
      return errors::Fail(storageFailure("ingest session chunk", result.error()));
    }
    // After the chunk, as with memory batches: a chunk cut off by a crash is
    // ingested again; raw, it finds the memory it wrote by its ID; smart,
    // reconciliation finds the facts it already wrote.
    if (auto st = cfg_.tasks->UpdateProgress(taskCtx, task.TaskID, k + 1); !st) {
      return errors::Fail(storageFailure("checkpoint progress", st.error()));
    }
  }
  return {};
}

errors::Status UploadWorker::failTask(const ctx::Context& ctx, const errors::Error& err,
                                      const domain::UploadTask& task) const {
  const ShownTaskError* shown = err.As<ShownTaskError>();
  const std::string& message = shown != nullptr ? shown->text : err.Message();
  if (auto st = cfg_.tasks->UpdateStatus(ctx, task.TaskID, domain::kTaskFailed, message); !st) {
    cfg_.logger.Error("failed to update upload task status", {{"task_id", task.TaskID}, {"err", st.error()}});
  } else {
    cleanupFile(task);
    cfg_.logger.Error("upload task failed", {{"task_id", task.TaskID}, {"err", err}});
  }
  count("failed");
  return errors::Fail(err);
}

// A task without a path, such as an embedding backfill, has nothing to remove, and a file already
// gone counts as removed. Other failures are only logged, as the task's status is already settled
// by then.
void UploadWorker::cleanupFile(const domain::UploadTask& task) const {
  if (task.FilePath.empty()) return;
  if (::unlink(task.FilePath.c_str()) != 0 && errno != ENOENT) {
    cfg_.logger.Error("failed to remove upload file",
                      {{"task_id", task.TaskID},
                       {"path", task.FilePath},
                       {"err", errors::Error(std::strerror(errno))}});
  }
}

}  // namespace ovrin::service
