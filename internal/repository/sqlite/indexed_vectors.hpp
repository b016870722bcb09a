#pragma once

// SQLite's vector search on an in-process index (vectors::VectorIndex), one
// per tenant file, kept beside it as <file>.vectors (the file name without
// ".db").
//
// The index holds the active memories' embeddings, keyed by the row's seq.
// It stays in step with the table through the change log that triggers fill
// (memory_vector_log, tenant_schema): before each search it applies the
// changes logged since the last one, so a write reported done is found by the
// next search whatever code path (or other client of the file) made it.
//
// At first use the index saved last is loaded when the stamp it was saved
// with (live vectors, last change applied) is the one the file records in
// memory_vector_state; otherwise (missing, stale, damaged) it is built from
// the table. Both happen in the background, and until the index is ready, as
// while it is saved, searches scan the table exactly. It is saved after a
// number of changes or a time, in the background, and by SaveAll at
// shutdown; a save trims the log up to what it holds.
//
// Filters apply before the top-k cut: the filter's conditions are read from
// the table as the set of seqs the index may return. A search of other states
// than active, of another width than the index's, or on a file without the
// change log is served by the exact scan.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/repository/sqlite/vector_leg.hpp"

namespace ovrin::repository::sqlite {

struct IndexedVectorsOptions {
  std::size_t graph_threshold = 20000;  // live vectors from which the graph answers
  std::size_t save_after_changes = 1000;
  std::chrono::seconds save_every{300};  // with any change unsaved
};

// What the indexes did so far (tests and logs read them).
struct IndexedVectorsCounts {
  std::uint64_t indexed_searches = 0;  // answered by an index
  std::uint64_t exact_searches = 0;    // answered by the exact scan
  std::uint64_t loads = 0;             // indexes read from their file
  std::uint64_t builds = 0;            // indexes built from the table
};

class IndexedVectors final : public VectorLeg {
 public:
  explicit IndexedVectors(IndexedVectorsOptions options = {});
  ~IndexedVectors() override;  // waits for background work under way

  errors::Result<std::vector<VectorHit>> Nearest(const ctx::Context& ctx, sql::Database& db,
                                                 std::span<const float> query, const FilterConds& where,
                                                 const domain::MemoryFilter& filter, std::int64_t limit) override;

  // Waits for every load, build and save under way, then saves each index
  // holding changes not saved yet: at shutdown, before the files close.
  void SaveAll();

  // Waits for every load, build and save under way and for the graphs
  // their indexes build (benchmarks measure the index in steady state).
  void AwaitIdle();

  [[nodiscard]] IndexedVectorsCounts Counts() const;

  class File;
  struct Counters;

 private:
  std::shared_ptr<File> fileFor(const ctx::Context& ctx, sql::Database& db);

  IndexedVectorsOptions options_;
  std::shared_ptr<VectorLeg> exact_;
  std::shared_ptr<Counters> counters_;
  std::mutex mu_;
  // By the path of the index file; entries last as long as the process.
  std::unordered_map<std::string, std::shared_ptr<File>> files_;
  // The path of each open database handle, resolved once per handle.
  struct Known {
    std::weak_ptr<sql::Database> db;
    std::shared_ptr<File> file;
  };
  std::unordered_map<const sql::Database*, Known> handles_;
};

// The instance the SQLite memory repositories of this process share: the
// index of a file must be one, whichever repository writes or searches it.
std::shared_ptr<IndexedVectors> SharedIndexedVectors();

// The index file of a tenant file: "<dir>/x.db" gives "<dir>/x.vectors".
std::string IndexPathFor(std::string_view database_file);

}  // namespace ovrin::repository::sqlite
