#pragma once

// A navigable small-world graph over the index's vectors (hnswlib), kept
// behind this border: hnswlib throws, this answers with error values. The
// graph's labels are the index's storage slots; a slot freed and taken again
// is the same graph node, marked deleted in between.
//
// hnswlib takes a node's lock and the graph's in orders that could deadlock
// two inserts running at once; ThreadSanitizer reports that on inserts. The
// index never inserts twice at once (its write lock), so a ThreadSanitizer
// build that grows a graph runs with detect_deadlocks=0 (see the test).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/errors/errors.hpp"

namespace ovrin::vectors {

struct GraphParams {
  std::size_t m = 16;                 // links per node
  std::size_t ef_construction = 200;  // candidates kept while linking a node
  std::size_t ef_search = 100;  // candidates kept while searching (at least the count asked for)
  std::uint64_t seed = 100;
};

class Graph {
 public:
  // An empty graph for normalised vectors of the width, room for capacity
  // nodes (it grows when full).
  static errors::Result<std::unique_ptr<Graph>> New(std::size_t dims, std::size_t capacity,
                                                    const GraphParams& params);
  // A graph written by Save. The file must be of a graph of this width.
  static errors::Result<std::unique_ptr<Graph>> Load(const std::string& path, std::size_t dims,
                                                     const GraphParams& params);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Adds the slot's vector, or replaces it (and clears its deleted mark)
  // when the slot is already a node.
  errors::Status Put(std::uint32_t slot, const float* vector);
  // Put for many slots whose vectors are rows of data (row = slot). One
  // thread: hnswlib 0.6.2's concurrent inserts race on its level generator.
  errors::Status PutMany(std::span<const std::uint32_t> slots, const float* data);
  // Hides the slot from searches; nothing when it is no node or hidden already.
  errors::Status Hide(std::uint32_t slot);

  // Up to n slots nearest the normalised query, nearest first. Safe to run
  // concurrently with other searches, not with the mutations above.
  errors::Result<std::vector<std::uint32_t>> Nearest(const float* query, std::size_t n) const;

  errors::Status Save(const std::string& path) const;

  // Whether the nodes are exactly the slots that are live, or were once and
  // are hidden now: every live slot a visible node, every visible node live.
  [[nodiscard]] bool Mirrors(std::span<const std::uint8_t> live) const;

 private:
  struct Impl;
  explicit Graph(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::vectors
