/*
 * Wraps an hnswlib inner-product graph and turns the exceptions hnswlib throws into error values.
 * A graph comes from New or Load, is changed by Put, PutMany and Hide, and is read by Nearest,
 * Save and Mirrors. Nodes are labelled with storage slots and never removed, only hidden, so
 * hidden ones still count towards capacity and file size. There is no locking of its own around
 * these calls: callers keep changes apart from one another and from reads.
 */
#include "internal/platform/vectors/graph.hpp"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <new>

namespace ovrin::vectors {

namespace {

using Hnsw = hnswlib::HierarchicalNSW<float>;

errors::Error LibraryError(std::string_view what, const std::exception& e) {
  return errors::Wrap(what, errors::Error(e.what()));
}

// The bytes saveIndex writes for the graph: its fixed fields, the nodes,
// and each node's upper-layer links with their length.
std::uintmax_t SavedSize(const Hnsw& h) {
  // On a 64-bit build this is 96 bytes. A node on level 2 then adds its base-layer record, a
  // 4-byte length and two blocks of upper links; one on level 0 adds only the record and the
  // length.
  std::uintmax_t size = 3 * sizeof(std::size_t) + 3 * sizeof(std::size_t) + sizeof(int) +
                        sizeof(hnswlib::tableint) + 3 * sizeof(std::size_t) + sizeof(double) +
                        sizeof(std::size_t);
  size += h.cur_element_count * h.size_data_per_element_;
  for (std::size_t i = 0; i < h.cur_element_count; ++i) {
    size += sizeof(unsigned int);
    if (h.element_levels_[i] > 0)
      size += h.size_links_per_element_ * static_cast<std::size_t>(h.element_levels_[i]);
  }
  return size;
}

}  // namespace

// The graph keeps a pointer into the space for its distance function, so space is declared first,
// to be destroyed last, and Impl stays on the heap at one address.
struct Graph::Impl {
  explicit Impl(std::size_t dims) : space(dims) {}
  hnswlib::InnerProductSpace space;
  std::unique_ptr<Hnsw> hnsw;

  // Room for added more nodes; hnswlib does not grow by itself.
  void Reserve(std::size_t added) {
    // A full graph of 100 grows to 200 for one more node and to 250 for 150 more; doubling keeps
    // single Puts from resizing each time.
    const std::size_t need = hnsw->cur_element_count + added;
    if (need <= hnsw->max_elements_) return;
    hnsw->resizeIndex(std::max(need, hnsw->max_elements_ * 2));
  }
};

Graph::Graph(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl.
Graph::~Graph() = default;

errors::Result<std::unique_ptr<Graph>> Graph::New(std::size_t dims, std::size_t capacity,
                                                  const GraphParams& params) {
  try {
    auto impl = std::make_unique<Impl>(dims);
    impl->hnsw = std::make_unique<Hnsw>(&impl->space, std::max<std::size_t>(capacity, 1), params.m,
                                        params.ef_construction, params.seed);
    impl->hnsw->setEf(params.ef_search);
    // The constructor is private, out of reach of std::make_unique.
    return std::unique_ptr<Graph>(new Graph(std::move(impl)));
  } catch (const std::exception& e) {
    return errors::Fail(LibraryError("new graph", e));
  }
}

errors::Result<std::unique_ptr<Graph>> Graph::Load(const std::string& path, std::size_t dims,
                                                   const GraphParams& params) {
  try {
    auto impl = std::make_unique<Impl>(dims);
    impl->hnsw = std::make_unique<Hnsw>(&impl->space, path);
    Hnsw& h = *impl->hnsw;
    // hnswlib 0.6.2 adds the hidden nodes it loads to a count it never set.
    h.num_deleted_ = 0;
    // Searches skip hidden nodes only while this count is above zero.
    for (hnswlib::tableint i = 0; i < h.cur_element_count; ++i)
      h.num_deleted_ += h.isMarkedDeleted(i) ? 1u : 0u;
    // A graph of another width reads as nodes of another size.
    if (h.size_data_per_element_ !=
        h.size_links_level0_ + dims * sizeof(float) + sizeof(hnswlib::labeltype)) {
      // A file of width 3 has nodes 4 bytes smaller than width 4 needs, and distances would read
      // beyond each vector.
      return errors::Fail(errors::Wrap("load graph", errors::Error("nodes of another width")));
    }
    // The file carries the link settings but not the search breadth, so ef_search is the one
    // parameter used here.
    impl->hnsw->setEf(params.ef_search);
    return std::unique_ptr<Graph>(new Graph(std::move(impl)));
  } catch (const std::exception& e) {
    return errors::Fail(LibraryError("load graph", e));
  }
}

errors::Status Graph::Put(std::uint32_t slot, const float* vector) {
  try {
    // Only a new label takes room; a known slot is updated in its node.
    if (impl_->hnsw->label_lookup_.count(slot) == 0) impl_->Reserve(1);
    impl_->hnsw->addPoint(vector, slot);
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(LibraryError("graph add", e));
  }
}

errors::Status Graph::PutMany(std::span<const std::uint32_t> slots, const float* data) {
  const std::size_t dims = impl_->space.get_data_size() / sizeof(float);
  try {
    std::size_t added = 0;
    // A slot listed twice is counted twice, which merely reserves more.
    for (const auto slot : slots) added += impl_->hnsw->label_lookup_.count(slot) == 0 ? 1u : 0u;
    impl_->Reserve(added);
    // data starts at row 0, not at the first listed slot: with 4 dims, slot 5 is read from float
    // 20.
    for (const auto slot : slots) impl_->hnsw->addPoint(data + std::size_t{slot} * dims, slot);
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(LibraryError("graph add", e));
  }
}

errors::Status Graph::Hide(std::uint32_t slot) {
  try {
    const auto it = impl_->hnsw->label_lookup_.find(slot);
    // markDelete throws in both cases, and callers drop the graph on an error. A build's replay
    // can meet either: a slot removed before it was inserted, or noted twice.
    if (it == impl_->hnsw->label_lookup_.end() || impl_->hnsw->isMarkedDeleted(it->second))
      return {};
    impl_->hnsw->markDelete(slot);
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(LibraryError("graph delete", e));
  }
}

errors::Result<std::vector<std::uint32_t>> Graph::Nearest(const float* query, std::size_t n) const {
  try {
    auto found = impl_->hnsw->searchKnn(query, n);
    std::vector<std::uint32_t> out(found.size());
    // The queue gives the farthest first, so the result is filled from the back: three hits go to
    // 2, 1, 0.
    for (std::size_t i = out.size(); i-- > 0; found.pop())
      out[i] = static_cast<std::uint32_t>(found.top().second);
    return out;
  } catch (const std::exception& e) {
    return errors::Fail(LibraryError("graph search", e));
  }
}

errors::Status Graph::Save(const std::string& path) const {
  try {
    impl_->hnsw->saveIndex(path);
  } catch (const std::exception& e) {
    return errors::Fail(LibraryError("save graph", e));
  }
  // saveIndex reports no failed write; a short file shows one.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return errors::Fail(errors::Wrap("save graph", errors::Error(ec.message())));
  if (size != SavedSize(*impl_->hnsw))
    return errors::Fail(errors::Wrap("save graph", errors::Error("short write")));
  return {};
}

bool Graph::Mirrors(std::span<const std::uint8_t> live) const {
  const Hnsw& h = *impl_->hnsw;
  // Fewer labels than nodes means two nodes share a slot, which could make the final count agree
  // while a live slot is absent.
  if (h.label_lookup_.size() != h.cur_element_count) return false;
  std::size_t visible = 0;
  for (hnswlib::tableint i = 0; i < h.cur_element_count; ++i) {
    const hnswlib::labeltype label = h.getExternalLabel(i);
    if (label >= live.size()) return false;
    const bool hidden = h.isMarkedDeleted(i);
    if (hidden == (live[label] != 0)) return false;
    visible += hidden ? 0 : 1;
  }
  // The loop checks nodes only, so this finds live slots without one: live {1, 0, 1} with a single
  // visible node for slot 0 gives 1 against 2. A dead slot needs no node.
  return visible == static_cast<std::size_t>(std::count(live.begin(), live.end(), std::uint8_t{1}));
}

}  // namespace ovrin::vectors
