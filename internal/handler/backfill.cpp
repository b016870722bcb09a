// The embedding backfill endpoint: queues a task in the import queue that
// gives the tenant's memories without an embedding one, or answers with the
// one already queued or running.

#include <string>

#include "internal/handler/auth.hpp"
#include "internal/handler/respond.hpp"
#include "internal/handler/server.hpp"
#include "internal/middleware/write_error.hpp"
#include "internal/platform/uuid/uuid.hpp"

namespace ovrin::handler {

namespace {

// How a backfill task reads in the task list.
constexpr std::string_view kBackfillTaskName = "embedding backfill";

}  // namespace

void Server::startBackfill(http::ResponseWriter& w, http::Request& r) const {
  const domain::AuthInfo* info = authInfo(r);
  if (info == nullptr) return handleError(w, errors::Error("start embedding backfill: no tenant identity"), cfg_.logger);
  if (!cfg_.autoModel.empty()) {
    return middleware::WriteError(w, 409, "embedding backfill unavailable: the database computes the embeddings");
  }
  if (cfg_.embedder == nullptr) {
    return middleware::WriteError(w, 409, "embedding backfill unavailable: no embedding service configured");
  }
  if (const auto svc = resolveServices(*info); !svc->embeddingMisfit.empty()) {
    return middleware::WriteError(w, 409, "embedding backfill unavailable: " + svc->embeddingMisfit);
  }

  auto taskID = uuid::NewV4();
  if (!taskID) return handleError(w, errors::Wrap("start embedding backfill", taskID.error()), cfg_.logger);
  domain::UploadTask task;
  task.TaskID = *taskID;
  task.TenantID = info->TenantID;
  task.FileName = std::string(kBackfillTaskName);
  task.FileType = std::string(domain::kFileEmbeddings);
  task.Status = std::string(domain::kTaskPending);
  // Requests racing each other, here or on another replica, queue one task
  // between them: the others answer with it.
  auto queued = cfg_.uploadTasks->CreateUnlessQueued(r.context, task);
  if (!queued) return handleError(w, errors::Wrap("start embedding backfill", queued.error()), cfg_.logger);
  writeTaskAccepted(w, *queued);
}

}  // namespace ovrin::handler
