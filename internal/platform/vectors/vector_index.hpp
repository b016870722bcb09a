#pragma once

// An in-process index of one tenant's embeddings, for a storage backend
// that has no vector search of its own. Vectors are kept normalised in one
// contiguous array: below a threshold of live vectors a search scans them
// all (exact); from it on a navigable small-world graph answers (hnswlib),
// and filtered searches widen on the graph until they have their count,
// falling back to the exact scan over what the filter allows when it is
// selective. Scores are cosine similarity (1 - cosine distance), the scale
// the other backends' vector search gives. hnswlib keeps a copy of the
// vectors of its own: with the graph an index holds each one twice (about
// 12 KiB at 1536 wide).
//
// Thread-safe: any number of searches run at once; Add, AddMany and Remove
// exclude them and each other, and new searches wait for a waiting write.
// The graph is built on a thread of the index's own, a batch at a time, when
// the count reaches the threshold (hnswlib inserts at about 3 ms a vector at
// 1536 wide on one thread); until it is in place searches scan.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/vectors/graph.hpp"
#include "internal/platform/vectors/writer_first_mutex.hpp"

namespace ovrin::vectors {

struct IndexOptions {
  std::size_t dims = 0;                 // width of every vector, at least 1
  std::size_t graph_threshold = 20000;  // live vectors from which the graph answers
  GraphParams graph;
  // Called by the background build before each batch, without the lock
  // held: tests park the build here to write beside it.
  std::function<void()> before_build_batch;
};

struct Hit {
  std::int64_t id;
  double similarity;  // cosine similarity, -1 to 1
};

// Which ids a search may return.
class IdFilter {
 public:
  // Every id.
  IdFilter() = default;
  // Only these (in any order, repeats allowed).
  static IdFilter AllowOnly(std::vector<std::int64_t> ids);
  // The ids for which keep answers true (an empty function: every id).
  // Called while the index is locked for reading, possibly for every id it
  // holds: it must not use the index.
  static IdFilter Where(std::function<bool(std::int64_t)> keep);

  [[nodiscard]] bool Allows(std::int64_t id) const;
  [[nodiscard]] bool AllowsAll() const { return !allow_set_ && !keep_; }
  // The allowed ids, sorted and distinct, for a filter made by AllowOnly.
  [[nodiscard]] const std::vector<std::int64_t>* AllowSet() const {
    return allow_set_ ? &ids_ : nullptr;
  }

 private:
  bool allow_set_ = false;
  std::vector<std::int64_t> ids_;
  std::function<bool(std::int64_t)> keep_;
};

// What the table looked like when the index was saved, as the caller counts
// it (the rows with embeddings and the highest row version among them): a
// saved index whose stamp differs from the table's is stale.
struct IndexStamp {
  std::uint64_t count = 0;
  std::int64_t max_version = 0;
  friend bool operator==(const IndexStamp&, const IndexStamp&) = default;
};

// No saved index at the path.
extern const errors::Error ErrIndexMissing;
// A saved index of another stamp or width: rebuild it from the table.
extern const errors::Error ErrIndexStale;

class VectorIndex {
 public:
  static errors::Result<std::unique_ptr<VectorIndex>> New(const IndexOptions& options);

  // Reads an index written by Save beside the database file. Fails with
  // ErrIndexMissing when there is none, ErrIndexStale when its stamp is not
  // expected or its width not options.dims, another error when it is
  // damaged. A graph that cannot be read is built again from the vectors,
  // in the background.
  static errors::Result<std::unique_ptr<VectorIndex>> Load(const std::string& path,
                                                           const IndexOptions& options,
                                                           const IndexStamp& expected);

  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;
  ~VectorIndex();

  // Adds the id's vector or replaces the one it has. Refuses a vector of
  // another width, with a value that is not finite, or of length 0.
  errors::Status Add(std::int64_t id, std::span<const float> vector);
  // Add for many: ids[i]'s vector is vectors[i * dims ...]. Stops at the
  // first refused vector; the ones before it stay added.
  errors::Status AddMany(std::span<const std::int64_t> ids, std::span<const float> vectors);
  // Hides the id from searches; whether it was there.
  bool Remove(std::int64_t id);

  // Up to k ids the filter allows, most similar first (equal similarity:
  // smaller id first). A query of another width or with a value that is not
  // finite is refused; one of length 0 has no direction and finds nothing.
  errors::Result<std::vector<Hit>> Search(std::span<const float> query, std::size_t k,
                                          const IdFilter& filter = {}) const;
  // The same by scanning every vector, whatever the count: the reference
  // the graph's answers are measured against.
  errors::Result<std::vector<Hit>> SearchExact(std::span<const float> query, std::size_t k,
                                               const IdFilter& filter = {}) const;

  // Writes the index to path (and its graph to a file beside it), replacing
  // what was there only once all is written. Writes wait meanwhile (about
  // 0.5 s at 100,000 x 1536), searches do not. Saved while its graph is
  // being built, the index is saved without it (Load builds it).
  errors::Status Save(const std::string& path, const IndexStamp& stamp) const;

  [[nodiscard]] std::size_t Size() const;
  // Whether the graph answers; it is built in the background once the
  // threshold is reached, and searches scan until it is in place.
  [[nodiscard]] bool HasGraph() const;
  // Waits until no build of the graph is under way.
  void AwaitGraphBuild() const;
  [[nodiscard]] std::size_t Dims() const { return options_.dims; }

 private:
  explicit VectorIndex(const IndexOptions& options);

  enum class Mode { kAuto, kExact };
  errors::Result<std::vector<Hit>> search(std::span<const float> query, std::size_t k,
                                          const IdFilter& filter, Mode mode) const;
  // Stores the id's vector, normalised, in its slot or a new one.
  errors::Result<std::uint32_t> storeLocked(std::int64_t id, const float* vector);
  // Starts building the graph once the threshold is reached (in the
  // background), drops it below half.
  void settleGraphLocked();
  void buildGraph();
  // A write while the graph is built, for the build to replay.
  void noteDirtyLocked(std::uint32_t slot);
  std::vector<Hit> scanLocked(const float* query, std::size_t k, const IdFilter& filter) const;
  std::vector<Hit> scanIdsLocked(const float* query, std::size_t k,
                                 std::span<const std::int64_t> ids) const;
  errors::Result<std::vector<Hit>> graphSearchLocked(const float* query, std::size_t k,
                                                     const IdFilter& filter) const;
  [[nodiscard]] const float* row(std::uint32_t slot) const {
    return data_.data() + std::size_t{slot} * options_.dims;
  }

  IndexOptions options_;
  mutable WriterFirstMutex mu_;
  // Slot s holds the vector data_[s * dims ...] of id ids_[s] when live_[s].
  std::vector<float> data_;
  std::vector<std::int64_t> ids_;
  std::vector<std::uint8_t> live_;
  std::vector<std::uint32_t> free_;
  std::unordered_map<std::int64_t, std::uint32_t> slot_of_;
  std::unique_ptr<Graph> graph_;
  // The background build of the graph, while building_, and the slots
  // written meanwhile. It gives up when the index closes or a write could
  // not be noted.
  std::thread builder_;
  bool building_ = false;
  std::vector<std::uint32_t> dirty_;
  bool missed_write_ = false;
  bool closing_ = false;
  mutable std::condition_variable_any built_;
};

}  // namespace ovrin::vectors
