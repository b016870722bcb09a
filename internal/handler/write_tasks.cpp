/*
 * Each function hands one accepted write to its service, logs how it ended and returns the
 * service's result unchanged. A failure is both logged and returned, so it leaves a trace even
 * when nobody waits for the result. The log lines carry identifiers and outcomes, not the content
 * written.
 */
#include "internal/handler/write_tasks.hpp"

#include "internal/platform/log/log.hpp"

namespace ovrin::handler {

errors::Result<std::optional<domain::Memory>> runContentWrite(const ctx::Context& ctx, const resolvedSvc& svc,
                                                              const ContentWrite& write) {
  auto created = svc.memories->Create(ctx, write.agent, write.content, write.tags, write.metadata);
  if (!created) {
    log::Default().Error("async memory create failed",
                         {{"agent", write.agent}, {"actor", write.actor}, {"err", created.error()}});
    return created;
  }
  // Success has two forms: a memory, or none. The second is logged with an empty memory_id, since
  // there is nothing to dereference.
  const std::string id = created->has_value() ? (*created)->ID : std::string();
  log::Default().Info("async memory create complete",
                      {{"agent", write.agent}, {"actor", write.actor}, {"memory_id", id}});
  return created;
}

errors::Result<service::IngestResult> runIngestWrite(const ctx::Context& ctx, const resolvedSvc& svc,
                                                     const IngestWrite& write) {
  const service::IngestRequest& req = write.request;
  // The actor goes to the service as an argument of its own, beside the request; the log lines
  // identify the write by agent and session.
  auto result = svc.ingest->Ingest(ctx, write.actor, req);
  if (!result) {
    log::Default().Error("async memories ingest failed",
                         {{"agent", req.AgentID}, {"session", req.SessionID}, {"err", result.error()}});
    return result;
  }
  log::Default().Info("async memories ingest complete", {{"agent", req.AgentID},
                                                          {"session", req.SessionID},
                                                          {"status", result->Status},
                                                          {"memories_changed", result->MemoriesChanged}});
  return result;
}

}  // namespace ovrin::handler
