/*
 * Passes each call that can report an error to one private helper, which turns the method's name
 * into the error the caller receives. Two queries answer without an error instead: whether
 * full-text search is available, and how wide the embedding column is. Arguments are unnamed and
 * never read, and nothing is stored, so no call affects a later one and no order is needed.
 */
#pragma once

// A memory repository whose every operation fails, naming itself, so a test
// double derives from it and overrides only what the code under test calls:
// a call the double did not expect comes back as an error that says which.
// The queries that cannot fail answer as an empty repository would.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/repository/repository.hpp"

namespace ovrin::testing {

// No method here calls another, so overriding one leaves its neighbours failing: a double that
// overrides Create still gets errors from BulkCreate and CreateMany. Each override keyword makes
// the build fail if a signature here no longer matches the interface.
class UnusedMemoryRepo : public repository::MemoryRepo {
 public:
  errors::Status ArchiveAndCreate(const ctx::Context&, std::string_view, std::string_view,
                                  const domain::Memory&) override {
    // The name is a literal typed by hand, which the compiler does not compare with the method.
    // Change both together, or the error will name the wrong call.
    return Unused("ArchiveAndCreate");
  }
  errors::Status ArchiveMemory(const ctx::Context&, std::string_view, std::string_view) override {
    return Unused("ArchiveMemory");
  }
  errors::Result<std::vector<domain::Memory>> AutoVectorSearch(const ctx::Context&,
                                                               std::string_view,
                                                               const domain::MemoryFilter&,
                                                               std::int64_t) override {
    return Unused("AutoVectorSearch");
  }
  errors::Status BulkCreate(const ctx::Context&,
                            const std::vector<const domain::Memory*>&) override {
    return Unused("BulkCreate");
  }
  // The caller gets an error here, not a count of 0, so an unexpected call cannot pass for an
  // empty table.
  errors::Result<std::int64_t> Count(const ctx::Context&) override { return Unused("Count"); }
  errors::Status Create(const ctx::Context&, const domain::Memory&) override {
    return Unused("Create");
  }
  // A plain bool has no room for an error, so this one has to give a real answer. A double that
  // overrides FTSSearch for code that asks here first must override this as well.
  [[nodiscard]] bool FTSAvailable() const override { return false; }
  errors::Result<std::vector<domain::Memory>> FTSSearch(const ctx::Context&, std::string_view,
                                                        const domain::MemoryFilter&,
                                                        std::int64_t) override {
    return Unused("FTSSearch");
  }
  errors::Result<domain::Memory> GetByID(const ctx::Context&, std::string_view) override {
    return Unused("GetByID");
  }
  // Code that turns to keyword search because FTSAvailable says false ends up here, and gets the
  // error unless the double overrides this too.
  errors::Result<std::vector<domain::Memory>> KeywordSearch(const ctx::Context&, std::string_view,
                                                            const domain::MemoryFilter&,
                                                            std::int64_t) override {
    return Unused("KeywordSearch");
  }
  errors::Result<Page> List(const ctx::Context&, const domain::MemoryFilter&) override {
    return Unused("List");
  }
  errors::Result<std::vector<domain::Memory>> ListBootstrap(const ctx::Context&,
                                                            std::int64_t) override {
    return Unused("ListBootstrap");
  }
  errors::Status SetState(const ctx::Context&, std::string_view, std::string_view) override {
    return Unused("SetState");
  }
  errors::Status SoftDelete(const ctx::Context&, std::string_view, std::string_view) override {
    return Unused("SoftDelete");
  }
  errors::Status UpdateOptimistic(const ctx::Context&, const domain::Memory&,
                                  std::int64_t) override {
    return Unused("UpdateOptimistic");
  }
  errors::Result<std::vector<domain::Memory>> VectorSearch(const ctx::Context&,
                                                           const std::vector<float>&,
                                                           const domain::MemoryFilter&,
                                                           std::int64_t) override {
    return Unused("VectorSearch");
  }
  errors::Result<std::vector<repository::MemoryText>> ListWithoutEmbedding(const ctx::Context&,
                                                                           std::string_view,
                                                                           std::int64_t) override {
    return Unused("ListWithoutEmbedding");
  }
  errors::Result<std::int64_t> CountWithoutEmbedding(const ctx::Context&) override {
    return Unused("CountWithoutEmbedding");
  }
  errors::Result<std::int64_t> SetEmbeddings(
      const ctx::Context&, std::span<const repository::MemoryEmbedding>) override {
    // This fails for an empty span as well, since the argument is not looked at.
    return Unused("SetEmbeddings");
  }
  errors::Status CreateMany(const ctx::Context&, std::span<const domain::Memory>) override {
    return Unused("CreateMany");
  }
  errors::Result<std::int64_t> Restore(const ctx::Context&, std::span<const domain::Memory* const>) override {
    return Unused("Restore");
  }
  errors::Result<std::vector<domain::Memory>> ListAfterID(const ctx::Context&,
                                                          const domain::MemoryFilter&,
                                                          std::string_view, std::int64_t) override {
    return Unused("ListAfterID");
  }
  errors::Result<std::vector<domain::MemoryVersion>> History(const ctx::Context&,
                                                             std::string_view) override {
    return Unused("History");
  }
  errors::Result<domain::HistoryPage> PagedHistory(const ctx::Context&, std::string_view, std::size_t,
                                                   std::string_view) override {
    return Unused("PagedHistory");
  }
  // As a table whose column has no fixed width: nothing to hold the
  // embeddings to.
  errors::Result<std::optional<std::int64_t>> EmbeddingWidth(const ctx::Context&) override {
    // This is a success that holds an empty optional, so a caller checks the result first and then
    // whether there is a width.
    return std::optional<std::int64_t>();
  }

 private:
  // Returning std::unexpected rather than a finished result lets one helper serve Status and
  // Result of any value type, as it converts to each at the return statement.
  static std::unexpected<errors::Error> Unused(std::string_view method) {
    // The view is copied into a std::string so that the text can be appended: "Create" gives
    // "Create: not used by this double".
    return errors::Fail(std::string(method) + ": not used by this double");
  }
};

}  // namespace ovrin::testing
