#pragma once

// The ingest pipeline: conversations and contents distilled into facts by a
// language model and reconciled with the tenant's memories, or stored as
// they come.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/embed/embedder.hpp"
#include "internal/llm/client.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/ingest_types.hpp"
#include "internal/service/options.hpp"

namespace ovrin::service {

// Texts cut with TruncateRunes on their way through the pipeline, in code
// points, and the cap on facts from one extraction.
inline constexpr std::size_t kMaxConversationRunes = 1'000'000;
inline constexpr std::size_t kMaxContentItemRunes = 32'000;
inline constexpr std::size_t kMaxRawContentRunes = 200'000;
inline constexpr std::size_t kMaxFactsPerExtraction = 50;
// Reconciliation: what the model is shown of the tenant's memories.
inline constexpr std::size_t kMaxGatheredMemories = 60;
inline constexpr std::size_t kGatheredContentRunes = 150;
inline constexpr std::int64_t kGatherSearchLimit = 5;
inline constexpr double kGatherMinScore = 0.3;

// What a run of writes left behind: the identifiers written, in order, the
// sub-steps that failed without stopping it, and the error that stopped it.
struct WriteOutcome {
  std::vector<std::string> ids;
  // ids by what they did, and the memories deleted.
  std::vector<std::string> added, updated, deleted;
  std::int64_t warnings = 0;
  // Of warnings, the decisions refused (a DELETE of a pinned memory).
  std::int64_t refused = 0;
  std::optional<errors::Error> err;

  static WriteOutcome Stopped(errors::Error e) {
    WriteOutcome o;
    o.err = std::move(e);
    return o;
  }
  static WriteOutcome Warned(std::int64_t n) {
    WriteOutcome o;
    o.warnings = n;
    return o;
  }
};

class IngestService {
 public:
  IngestService(std::shared_ptr<repository::MemoryRepo> memories, std::shared_ptr<llm::Client> llm,
                std::shared_ptr<embed::Embedder> embedder, std::string autoModel, IngestMode defaultMode,
                ServiceOptions options = {});

  [[nodiscard]] bool HasLLM() const { return llm_ != nullptr; }

  // agentName records who acted (source and updater); req.AgentID is whom
  // the memories belong to. Only input errors and storage errors of the raw
  // path are errors; model failures show in Status and Warnings.
  errors::Result<IngestResult> Ingest(const ctx::Context& ctx, std::string_view agentName,
                                      const IngestRequest& req) const;

  // What Ingest would refuse req for, found from the request alone and with
  // the texts Ingest fails with: no messages, an unsupported mode, and texts
  // that cannot be stored (see storable.hpp) where they are stored: the
  // identifiers always, the messages only when they become the stored
  // content (raw mode, or no model); a model reads them otherwise. Checked
  // before a request is accepted, and by Ingest itself.
  errors::Status CheckIngest(std::string_view agentName, const IngestRequest& req) const;

  // Extracts facts from each content and reconciles all of them at once.
  errors::Result<IngestResult> ReconcileContent(const ctx::Context& ctx, std::string_view agentName,
                                                std::string_view agentID, std::string_view sessionID,
                                                const std::vector<std::string>& contents) const;

 private:
  // The request's mode, or the service's when it names none.
  std::string_view effectiveMode(const IngestRequest& req) const;
  // Whether the messages become one memory as they are.
  bool storesAsSent(const IngestRequest& req) const;

  struct Actor {
    std::string_view agentName;
    std::string_view agentID;
    std::string_view sessionID;
  };

  errors::Result<IngestResult> ingestRaw(const ctx::Context& ctx, const Actor& who,
                                         const std::vector<IngestMessage>& messages, std::string_view id) const;
  WriteOutcome extractAndReconcile(const ctx::Context& ctx, const Actor& who, std::string_view conversation) const;
  errors::Result<std::vector<std::string>> extractFacts(const ctx::Context& ctx, std::string_view conversation) const;

  // Reconciliation (reconcile.cpp, gather.cpp).
  WriteOutcome reconcile(const ctx::Context& ctx, const Actor& who, const std::vector<std::string>& facts) const;
  errors::Result<std::vector<domain::Memory>> gatherExistingMemories(const ctx::Context& ctx, std::string_view agentID,
                                                                     const std::vector<std::string>& facts) const;
  WriteOutcome addAllFacts(const ctx::Context& ctx, const Actor& who, const std::vector<std::string>& facts) const;
  using Embedding = errors::Result<std::vector<float>>;
  errors::Result<std::string> addInsight(const ctx::Context& ctx, const Actor& who, std::string_view content,
                                         Embedding embedding) const;
  errors::Result<std::string> updateInsight(const ctx::Context& ctx, const Actor& who, std::string_view oldID,
                                            std::string_view newContent, Embedding embedding) const;

  // Whether new content gets a vector from the service's embedder.
  [[nodiscard]] bool embedsOnService() const { return autoModel_.empty() && embedder_ != nullptr; }
  class EmbeddingPipeline;
  domain::Memory newInsight(std::string id, std::string_view content, std::vector<float> embedding,
                            const Actor& who) const;
  [[nodiscard]] timeutil::Time now() const { return now_(); }

  std::shared_ptr<repository::MemoryRepo> memories_;
  std::shared_ptr<llm::Client> llm_;
  std::shared_ptr<embed::Embedder> embedder_;
  std::string autoModel_;
  IngestMode mode_;
  std::shared_ptr<executor::Executor> exec_;
  std::function<timeutil::Time()> now_;
  EmbedRetry embedRetry_;
  StoreRetry storeRetry_;
};

// An empty defaultMode becomes "smart".
std::shared_ptr<IngestService> NewIngestService(std::shared_ptr<repository::MemoryRepo> memories,
                                                std::shared_ptr<llm::Client> llmClient,
                                                std::shared_ptr<embed::Embedder> embedder, std::string autoModel,
                                                IngestMode defaultMode, ServiceOptions options = {});

}  // namespace ovrin::service
