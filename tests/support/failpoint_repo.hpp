/*
 * Wraps a real repository so that a test can make chosen searches fail while the data underneath
 * stays real. The test sets failures by operation name, hands the wrapper to the code it
 * exercises, and afterwards reads back which searches were tried. The four search methods first go
 * through one private check, which logs the call and then looks for a failure set under that name;
 * the rest forward straight to the wrapped repository. One mutex guards both the failure table and
 * the log, and it is not held while the wrapped repository works.
 */
#pragma once

// A memory repository that passes every call to a real one, except the
// search operations a test tells it to fail; it records the limit each
// search was asked for.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/repository/repository.hpp"

namespace ovrin::testing {

// A search added here needs its own call to Check with the name tests will use; without it, Fail
// has no effect on that search and Searches does not list it.
class FailpointRepo final : public repository::MemoryRepo {
 public:
  // The pointer must not be null, since forwarded calls use it unchecked. Ownership is shared, so
  // a test can keep its own pointer and read or write the data around the failures.
  explicit FailpointRepo(std::shared_ptr<repository::MemoryRepo> inner) : inner_(std::move(inner)) {}

  // op is "VectorSearch", "AutoVectorSearch", "FTSSearch" or "KeywordSearch".
  void Fail(const std::string& op, std::string message) {
    std::lock_guard lock(mu_);
    // A second call for the same op replaces the message: "a" then "b" leaves "b". The failure
    // then holds for every later search of that name, as nothing removes it.
    failures_[op] = std::move(message);
  }
  // Returns a copy in the order the calls reached Check, failed ones included. A vector search
  // with limit 10 that fails, followed by a keyword search with limit 20, gives {"VectorSearch",
  // 10}, {"KeywordSearch", 20}.
  std::vector<std::pair<std::string, std::int64_t>> Searches() const {
    std::lock_guard lock(mu_);
    return searches_;
  }

  errors::Status ArchiveAndCreate(const ctx::Context& c, std::string_view a, std::string_view s,
                                  const domain::Memory& m) override {
    return inner_->ArchiveAndCreate(c, a, s, m);
  }
  errors::Status ArchiveMemory(const ctx::Context& c, std::string_view id, std::string_view s) override {
    return inner_->ArchiveMemory(c, id, s);
  }
  errors::Result<std::vector<domain::Memory>> AutoVectorSearch(const ctx::Context& c, std::string_view q,
                                                               const domain::MemoryFilter& f,
                                                               std::int64_t limit) override {
    // A set failure returns here, before the wrapped repository is reached, so the caller gets the
    // test's message as the error.
    if (auto e = Check("AutoVectorSearch", limit)) return errors::Fail(*e);
    return inner_->AutoVectorSearch(c, q, f, limit);
  }
  errors::Status BulkCreate(const ctx::Context& c, const std::vector<const domain::Memory*>& ms) override {
    return inner_->BulkCreate(c, ms);
  }
  errors::Result<std::int64_t> Count(const ctx::Context& c) override { return inner_->Count(c); }
  errors::Status Create(const ctx::Context& c, const domain::Memory& m) override { return inner_->Create(c, m); }
  // Still the wrapped repository's answer when FTSSearch is set to fail, so a caller can be told
  // that full-text search is there and then see it fail.
  [[nodiscard]] bool FTSAvailable() const override { return inner_->FTSAvailable(); }
  errors::Result<std::vector<domain::Memory>> FTSSearch(const ctx::Context& c, std::string_view q,
                                                        const domain::MemoryFilter& f, std::int64_t limit) override {
    if (auto e = Check("FTSSearch", limit)) return errors::Fail(*e);
    return inner_->FTSSearch(c, q, f, limit);
  }
  errors::Result<domain::Memory> GetByID(const ctx::Context& c, std::string_view id) override {
    return inner_->GetByID(c, id);
  }
  errors::Result<std::vector<domain::Memory>> KeywordSearch(const ctx::Context& c, std::string_view q,
                                                            const domain::MemoryFilter& f,
                                                            std::int64_t limit) override {
    if (auto e = Check("KeywordSearch", limit)) return errors::Fail(*e);
    return inner_->KeywordSearch(c, q, f, limit);
  }
  errors::Result<Page> List(const ctx::Context& c, const domain::MemoryFilter& f) override {
    return inner_->List(c, f);
  }
  // Takes a limit but does not pass through Check, so it is neither logged nor open to failure;
  // the same goes for the other listings.
  errors::Result<std::vector<domain::Memory>> ListBootstrap(const ctx::Context& c, std::int64_t limit) override {
    return inner_->ListBootstrap(c, limit);
  }
  errors::Result<std::vector<domain::Memory>> ListAfterID(const ctx::Context& c, const domain::MemoryFilter& f,
                                                          std::string_view after_id, std::int64_t limit) override {
    return inner_->ListAfterID(c, f, after_id, limit);
  }
  errors::Result<std::vector<domain::MemoryVersion>> History(const ctx::Context& c, std::string_view id) override {
    return inner_->History(c, id);
  }
  errors::Result<domain::HistoryPage> PagedHistory(const ctx::Context& c, std::string_view id, std::size_t limit,
                                                   std::string_view cursor) override {
    return inner_->PagedHistory(c, id, limit, cursor);
  }
  errors::Status SetState(const ctx::Context& c, std::string_view id, std::string_view s) override {
    return inner_->SetState(c, id, s);
  }
  errors::Status SoftDelete(const ctx::Context& c, std::string_view id, std::string_view a) override {
    return inner_->SoftDelete(c, id, a);
  }
  errors::Status UpdateOptimistic(const ctx::Context& c, const domain::Memory& m, std::int64_t v) override {
    return inner_->UpdateOptimistic(c, m, v);
  }
  // Has a failure name apart from AutoVectorSearch, so a test can fail the search by a given
  // vector and leave the search by text working, or the reverse.
  errors::Result<std::vector<domain::Memory>> VectorSearch(const ctx::Context& c, const std::vector<float>& v,
                                                           const domain::MemoryFilter& f,
                                                           std::int64_t limit) override {
    if (auto e = Check("VectorSearch", limit)) return errors::Fail(*e);
    return inner_->VectorSearch(c, v, f, limit);
  }
  errors::Result<std::vector<repository::MemoryText>> ListWithoutEmbedding(const ctx::Context& c,
                                                                           std::string_view after,
                                                                           std::int64_t limit) override {
    return inner_->ListWithoutEmbedding(c, after, limit);
  }
  errors::Result<std::int64_t> CountWithoutEmbedding(const ctx::Context& c) override {
    return inner_->CountWithoutEmbedding(c);
  }
  errors::Result<std::int64_t> SetEmbeddings(const ctx::Context& c,
                                             std::span<const repository::MemoryEmbedding> batch) override {
    return inner_->SetEmbeddings(c, batch);
  }
  errors::Status CreateMany(const ctx::Context& c, std::span<const domain::Memory> ms) override {
    return inner_->CreateMany(c, ms);
  }
  errors::Result<std::optional<std::int64_t>> EmbeddingWidth(const ctx::Context& c) override {
    return inner_->EmbeddingWidth(c);
  }
  errors::Result<std::int64_t> Restore(const ctx::Context& c, std::span<const domain::Memory* const> ms) override {
    return inner_->Restore(c, ms);
  }

 private:
  // Returns the message to fail with, or nothing when the search should go on to the wrapped
  // repository.
  std::optional<std::string> Check(const std::string& op, std::int64_t limit) {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so a search that is about to fail is recorded as well.
    searches_.emplace_back(op, limit);
    // The message is copied out while the lock is held, so a later Fail that replaces it cannot
    // change what this caller got.
    if (auto it = failures_.find(op); it != failures_.end()) return it->second;
    return std::nullopt;
  }

  std::shared_ptr<repository::MemoryRepo> inner_;
  // Mutable so that the const Searches can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::string> failures_;
  // Grows for the life of the object and is not cleared, so a test that searches in several phases
  // has to allow for the earlier entries.
  std::vector<std::pair<std::string, std::int64_t>> searches_;
};

}  // namespace ovrin::testing
