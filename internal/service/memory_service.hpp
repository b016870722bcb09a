#pragma once

// The one place where a single memory is created, read, changed and removed
// on behalf of an agent, and where memories are searched.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/types.hpp"
#include "internal/embed/embedder.hpp"
#include "internal/llm/client.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/json/raw_value.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/ingest_service.hpp"
#include "internal/service/options.hpp"

namespace ovrin::service {

inline constexpr std::size_t maxContentLen = 50000;  // bytes of UTF-8, not characters
inline constexpr std::size_t maxTags = 20;
inline constexpr std::size_t maxBulkSize = 100;

struct BulkMemoryInput {
  std::string Content;
  std::vector<std::string> Tags;
  json::RawValue Metadata;
};
const json::Schema<BulkMemoryInput>& JsonSchema(const BulkMemoryInput*);

// One content write of CreateRawBatch. Its texts are given over: a batch
// that stores them moves them into the memories it makes rather than hold a
// second copy of every large write while it is stored.
struct RawContent {
  std::string_view agentID;
  std::string& content;
  std::vector<std::string>& tags;
  json::RawValue& metadata;
};

// A page of results and the number they were taken from.
using SearchPage = repository::MemoryRepo::Page;

// Whether a ranked search keeps the filter's session. The REST listing's
// search looks across sessions whatever it was given; a caller that names a
// session on purpose (the MCP search tool) narrows to it.
enum class SearchSessions : std::uint8_t { kAcross, kNamedOnly };

class MemoryService {
 public:
  MemoryService(std::shared_ptr<repository::MemoryRepo> memories, std::shared_ptr<embed::Embedder> embedder,
                std::string autoModel, std::shared_ptr<IngestService> ingest, ServiceOptions options = {});

  // With a language model the content is reconciled with what is stored and
  // the last memory written comes back (none when nothing new was learnt);
  // without one it is stored as it comes.
  // reconciled, when given, receives what reconciliation did.
  errors::Result<std::optional<domain::Memory>> Create(const ctx::Context& ctx, std::string_view agentID,
                                                       std::string_view content,
                                                       const std::vector<std::string>& tags,
                                                       const json::RawValue& metadata,
                                                       IngestResult* reconciled = nullptr) const;
  // Create for writes that arrived together, one outcome each in their
  // order, each as Create would give it: one embedding call and one insert
  // for all that are valid; when that insert fails, each is inserted on its
  // own, so a row the database refuses fails alone. With a language model
  // every content is reconciled on its own, as Create does.
  std::vector<errors::Result<std::optional<domain::Memory>>> CreateRawBatch(const ctx::Context& ctx,
                                                                            std::span<const RawContent> writes) const;
  // What Create would refuse this input for, found from the input alone and
  // with the texts Create fails with: empty content, content over
  // maxContentLen bytes, more than maxTags tags, then what CheckStorable
  // finds. Checked before a write is accepted, and by Create itself.
  errors::Status CheckCreate(std::string_view agentID, std::string_view content,
                             const std::vector<std::string>& tags, const json::RawValue& metadata) const;
  // Whether Create could store this input at all (NUL where the backend
  // refuses it, JSON it cannot hold, an agent too long for its column).
  errors::Status CheckStorable(std::string_view agentID, std::string_view content,
                               const std::vector<std::string>& tags, const json::RawValue& metadata) const;
  errors::Result<domain::Memory> Get(const ctx::Context& ctx, std::string_view id) const;
  // Every version of the memory and of the memories it replaced or that
  // replaced it, newest first; a deleted memory's too. ErrNotFound for an
  // id no memory of the tenant has.
  errors::Result<std::vector<domain::MemoryVersion>> History(const ctx::Context& ctx, std::string_view id) const;
  // The same a page at a time (see MemoryRepository::PagedHistory).
  errors::Result<domain::HistoryPage> PagedHistory(const ctx::Context& ctx, std::string_view id, std::size_t limit,
                                                   std::string_view cursor) const;
  // Last writer wins: ifMatch only logs a warning when it is stale. Absent
  // tags and metadata keep the stored ones; empty content keeps the text.
  errors::Result<domain::Memory> Update(const ctx::Context& ctx, std::string_view agentName, std::string_view id,
                                        std::string_view content,
                                        const std::optional<std::vector<std::string>>& tags,
                                        const std::optional<json::RawValue>& metadata, std::int64_t ifMatch,
                                        bool ifMatchRequired = false) const;
  errors::Status Delete(const ctx::Context& ctx, std::string_view id, std::string_view agentName) const;
  errors::Result<std::vector<domain::Memory>> Bootstrap(const ctx::Context& ctx, std::int64_t limit) const;
  // All or nothing; the first bad item is reported as memories[i].<field>.
  errors::Result<std::vector<domain::Memory>> BulkCreate(const ctx::Context& ctx, std::string_view agentName,
                                                         const std::vector<BulkMemoryInput>& items) const;
  // A plain listing without a query; a ranked search with one (search.cpp),
  // which drops the filter's source, and its session unless sessions says
  // otherwise.
  errors::Result<SearchPage> Search(const ctx::Context& ctx, const domain::MemoryFilter& filter,
                                    SearchSessions sessions = SearchSessions::kAcross) const;
  // Every memory the filter matches (a query as a plain substring match),
  // page by page in id order: the page after afterID (empty: the first).
  errors::Result<std::vector<domain::Memory>> ExportPage(const ctx::Context& ctx, const domain::MemoryFilter& filter,
                                                         std::string_view afterID, std::int64_t limit) const;

 private:
  // The embedding rule for one content: empty without service-side
  // embeddings, or (with a warning naming memoryID) when the answer does not
  // fit the configured width.
  errors::Result<std::vector<float>> embedContent(const ctx::Context& ctx, std::string_view content,
                                                  std::string_view memoryID) const;
  // Stores content as one memory, as sent (with its embedding when the
  // service computes them).
  errors::Result<std::optional<domain::Memory>> createAsSent(const ctx::Context& ctx, std::string_view agentID,
                                                             std::string_view content,
                                                             const std::vector<std::string>& tags,
                                                             const json::RawValue& metadata) const;
  errors::Result<std::optional<domain::Memory>> createReconciled(const ctx::Context& ctx, std::string_view agentID,
                                                                 std::string_view content,
                                                                 const std::vector<std::string>& tags,
                                                                 const json::RawValue& metadata,
                                                                 IngestResult* reconciled) const;

  enum class HybridKind { kServiceVectors, kDatabaseVectors };
  errors::Result<SearchPage> hybridSearch(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                          HybridKind kind) const;
  errors::Result<SearchPage> singleLegSearch(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                             bool fts) const;
  errors::Result<std::vector<domain::Memory>> keywordLeg(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                                         std::int64_t limit) const;
  errors::Result<std::vector<domain::Memory>> vectorLeg(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                                        std::int64_t limit, HybridKind kind) const;
  void populateRelativeAge(std::vector<domain::Memory>& page) const;

  std::shared_ptr<repository::MemoryRepo> memories_;
  std::shared_ptr<embed::Embedder> embedder_;
  std::string autoModel_;
  std::shared_ptr<IngestService> ingest_;
  std::shared_ptr<executor::Executor> exec_;
  std::function<timeutil::Time()> now_;
  EmbedRetry embedRetry_;
  StoreRetry storeRetry_;
};

// Builds its own IngestService from the same values (an empty ingestMode
// becomes "smart"); both share the options.
std::shared_ptr<MemoryService> NewMemoryService(std::shared_ptr<repository::MemoryRepo> memories,
                                                std::shared_ptr<llm::Client> llmClient,
                                                std::shared_ptr<embed::Embedder> embedder, std::string autoModel,
                                                IngestMode ingestMode, ServiceOptions options = {});

}  // namespace ovrin::service
