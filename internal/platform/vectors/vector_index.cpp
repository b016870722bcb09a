#include "internal/platform/vectors/vector_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include "internal/platform/vectors/dot.hpp"

namespace ovrin::vectors {

const errors::Error ErrIndexMissing("no saved vector index");
const errors::Error ErrIndexStale("saved vector index is stale");

IdFilter IdFilter::AllowOnly(std::vector<std::int64_t> ids) {
  IdFilter f;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  f.allow_set_ = true;
  f.ids_ = std::move(ids);
  return f;
}

IdFilter IdFilter::Where(std::function<bool(std::int64_t)> keep) {
  IdFilter f;
  f.keep_ = std::move(keep);
  return f;
}

bool IdFilter::Allows(std::int64_t id) const {
  if (allow_set_) return std::binary_search(ids_.begin(), ids_.end(), id);
  return !keep_ || keep_(id);
}

namespace {

// A selective allow-set (at most this share of the live vectors) is scanned
// exactly: the graph would have to visit about as many nodes to find k of
// them among its neighbours.
constexpr std::size_t kSelectiveShare = 16;
// Each widening of a filtered graph search asks for this many times more.
constexpr std::size_t kWidening = 4;
// Vectors a background build inserts per turn of the read lock (about 0.1 s
// at 1536 wide).
constexpr std::size_t kBuildBatch = 64;

// Whether a ranks before b: more similar, then the smaller id.
bool Before(const Hit& a, const Hit& b) {
  if (a.similarity != b.similarity) return a.similarity > b.similarity;
  return a.id < b.id;
}

// The k best hits offered, kept in a heap whose top is the worst of them.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) { heap_.reserve(std::min<std::size_t>(k, 1024) + 1); }
  void Offer(Hit hit) {
    if (heap_.size() == k_ && !Before(hit, heap_.front())) return;
    heap_.push_back(hit);
    std::push_heap(heap_.begin(), heap_.end(), Before);
    if (heap_.size() > k_) {
      std::pop_heap(heap_.begin(), heap_.end(), Before);
      heap_.pop_back();
    }
  }
  [[nodiscard]] std::size_t Size() const { return heap_.size(); }
  std::vector<Hit> Take() && {
    std::sort(heap_.begin(), heap_.end(), Before);
    return std::move(heap_);
  }

 private:
  std::size_t k_;
  std::vector<Hit> heap_;
};

// Refuses a vector the index cannot hold or compare.
errors::Status CheckVector(std::span<const float> v, std::size_t dims) {
  if (v.size() != dims)
    return errors::Fail(fmt::format("{} values, the index holds {}", v.size(), dims));
  for (const float x : v) {
    if (!std::isfinite(x)) return errors::Fail(std::string("a value is not a finite number"));
  }
  return {};
}

}  // namespace

VectorIndex::VectorIndex(const IndexOptions& options) : options_(options) {}

VectorIndex::~VectorIndex() {
  {
    const std::unique_lock lock(mu_);
    closing_ = true;
  }
  if (builder_.joinable()) builder_.join();
}

errors::Result<std::unique_ptr<VectorIndex>> VectorIndex::New(const IndexOptions& options) {
  constexpr std::string_view kContext = "new vector index";
  if (options.dims == 0 || options.dims > (1u << 16)) {
    return errors::Fail(
        errors::Wrap(kContext, errors::Error(fmt::format("width {} out of range", options.dims))));
  }
  if (options.graph_threshold == 0)
    return errors::Fail(errors::Wrap(kContext, errors::Error("graph threshold 0")));
  if (options.graph.m < 2 || options.graph.ef_search == 0 || options.graph.ef_construction == 0) {
    return errors::Fail(errors::Wrap(kContext, errors::Error("graph parameters out of range")));
  }
  return std::unique_ptr<VectorIndex>(new VectorIndex(options));
}

errors::Status VectorIndex::Add(std::int64_t id, std::span<const float> vector) {
  const std::string context = fmt::format("add vector {}", id);
  if (auto st = CheckVector(vector, options_.dims); !st)
    return errors::Fail(errors::Wrap(context, st.error()));
  const std::unique_lock lock(mu_);
  auto slot = storeLocked(id, vector.data());
  if (!slot) return errors::Fail(errors::Wrap(context, slot.error()));
  noteDirtyLocked(*slot);
  if (graph_) {
    if (auto st = graph_->Put(*slot, row(*slot)); !st) {
      // The graph may be half changed: searches scan until it is built again.
      graph_.reset();
      return errors::Fail(errors::Wrap(context, st.error()));
    }
  }
  settleGraphLocked();
  return {};
}

errors::Status VectorIndex::AddMany(std::span<const std::int64_t> ids,
                                    std::span<const float> vectors) {
  constexpr std::string_view kContext = "add vectors";
  if (vectors.size() != ids.size() * options_.dims) {
    return errors::Fail(errors::Wrap(
        kContext, errors::Error(fmt::format("{} values for {} vectors of {}", vectors.size(),
                                            ids.size(), options_.dims))));
  }
  const std::unique_lock lock(mu_);
  std::vector<std::uint32_t> touched;
  touched.reserve(ids.size());
  std::optional<errors::Error> refused;
  for (std::size_t i = 0; i < ids.size() && !refused; ++i) {
    const auto v = vectors.subspan(i * options_.dims, options_.dims);
    if (auto st = CheckVector(v, options_.dims); !st) {
      refused = errors::Wrap(fmt::format("add vector {}", ids[i]), st.error());
      break;
    }
    auto slot = storeLocked(ids[i], v.data());
    if (!slot) {
      refused = errors::Wrap(fmt::format("add vector {}", ids[i]), slot.error());
      break;
    }
    touched.push_back(*slot);
    noteDirtyLocked(*slot);
  }
  if (graph_ && !touched.empty()) {
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    if (auto st = graph_->PutMany(touched, data_.data()); !st) {
      graph_.reset();
      if (!refused) refused = st.error();
    }
  }
  settleGraphLocked();
  if (refused) return errors::Fail(errors::Wrap(kContext, *refused));
  return {};
}

errors::Result<std::uint32_t> VectorIndex::storeLocked(std::int64_t id, const float* vector) {
  const double norm = Norm(vector, options_.dims);
  if (norm == 0 || !std::isfinite(norm))
    return errors::Fail(std::string("a vector of length 0 has no direction"));
  std::uint32_t slot = 0;
  if (const auto it = slot_of_.find(id); it != slot_of_.end()) {
    slot = it->second;
  } else if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    const std::size_t slots = ids_.size();
    if (slots >= std::numeric_limits<std::uint32_t>::max())
      return errors::Fail(std::string("index full"));
    try {
      data_.resize((slots + 1) * options_.dims);
      ids_.push_back(id);
      live_.push_back(0);
    } catch (const std::exception&) {
      data_.resize(slots * options_.dims);
      ids_.resize(slots);
      live_.resize(slots);
      return errors::Fail(std::string("out of memory"));
    }
    slot = static_cast<std::uint32_t>(slots);
  }
  try {
    slot_of_.emplace(id, slot);
  } catch (const std::bad_alloc&) {
    if (live_[slot] == 0) free_.push_back(slot);
    return errors::Fail(std::string("out of memory"));
  }
  Scale(vector, options_.dims, 1 / norm, data_.data() + std::size_t{slot} * options_.dims);
  ids_[slot] = id;
  live_[slot] = 1;
  return slot;
}

bool VectorIndex::Remove(std::int64_t id) {
  const std::unique_lock lock(mu_);
  const auto it = slot_of_.find(id);
  if (it == slot_of_.end()) return false;
  const std::uint32_t slot = it->second;
  slot_of_.erase(it);
  live_[slot] = 0;
  try {
    free_.push_back(slot);
  } catch (const std::bad_alloc&) {
    // The slot stays unused; nothing else depends on it being reused.
  }
  if (graph_ && !graph_->Hide(slot))
    graph_.reset();  // a graph that still shows the slot is no good
  noteDirtyLocked(slot);
  settleGraphLocked();  // fewer vectors: it can only drop the graph
  return true;
}

void VectorIndex::settleGraphLocked() {
  const std::size_t live = slot_of_.size();
  if (graph_ && live < options_.graph_threshold / 2) {
    graph_.reset();
    return;
  }
  if (graph_ || building_ || live < options_.graph_threshold) return;
  // The thread of the last build has given the lock back for good.
  if (builder_.joinable()) builder_.join();
  try {
    dirty_.clear();
    missed_write_ = false;
    building_ = true;
    builder_ = std::thread([this] { buildGraph(); });
  } catch (const std::exception&) {
    building_ = false;  // no thread now: the next write tries again
  }
}

void VectorIndex::buildGraph() {
  std::unique_ptr<Graph> graph;
  {
    const std::shared_lock lock(mu_);
    if (auto made = Graph::New(options_.dims, ids_.size() + ids_.size() / 2, options_.graph)) {
      graph = std::move(*made);
    }
  }
  // A batch at a time under the read lock: searches go on by scanning and a
  // write waits for one batch at most. Writes in between are noted in dirty_
  // and replayed before the graph is put in place.
  std::vector<std::uint32_t> batch;
  bool ok = graph != nullptr;
  for (std::uint32_t next = 0; ok;) {
    if (options_.before_build_batch) options_.before_build_batch();
    const std::shared_lock lock(mu_);
    if (closing_ || missed_write_ || next >= live_.size()) break;
    batch.clear();
    for (; next < live_.size() && batch.size() < kBuildBatch; ++next) {
      if (live_[next] != 0) batch.push_back(next);
    }
    ok = graph->PutMany(batch, data_.data()).has_value();
  }
  {
    const std::unique_lock lock(mu_);
    for (const std::uint32_t slot : dirty_) {
      if (!ok) break;
      ok = live_[slot] != 0 ? graph->Put(slot, row(slot)).has_value()
                            : graph->Hide(slot).has_value();
    }
    dirty_.clear();
    dirty_.shrink_to_fit();
    if (ok && !closing_ && !missed_write_ && slot_of_.size() >= options_.graph_threshold / 2) {
      graph_ = std::move(graph);
    }
    building_ = false;
  }
  built_.notify_all();
}

void VectorIndex::AwaitGraphBuild() const {
  std::unique_lock lock(mu_);
  built_.wait(lock, [this] { return !building_; });
}

void VectorIndex::noteDirtyLocked(std::uint32_t slot) {
  if (!building_) return;
  try {
    dirty_.push_back(slot);
  } catch (const std::bad_alloc&) {
    // The build cannot learn of this write: it must not be put in place.
    missed_write_ = true;
  }
}

errors::Result<std::vector<Hit>> VectorIndex::Search(std::span<const float> query, std::size_t k,
                                                     const IdFilter& filter) const {
  return search(query, k, filter, Mode::kAuto);
}

errors::Result<std::vector<Hit>> VectorIndex::SearchExact(std::span<const float> query,
                                                          std::size_t k,
                                                          const IdFilter& filter) const {
  return search(query, k, filter, Mode::kExact);
}

errors::Result<std::vector<Hit>> VectorIndex::search(std::span<const float> query, std::size_t k,
                                                     const IdFilter& filter, Mode mode) const {
  constexpr std::string_view kContext = "search vectors";
  if (auto st = CheckVector(query, options_.dims); !st)
    return errors::Fail(errors::Wrap(kContext, st.error()));
  const double norm = Norm(query.data(), options_.dims);
  if (k == 0 || norm == 0) return std::vector<Hit>{};
  std::vector<float> normalised(options_.dims);
  Scale(query.data(), options_.dims, 1 / norm, normalised.data());
  const std::shared_lock lock(mu_);
  k = std::min(k, slot_of_.size());
  if (k == 0) return std::vector<Hit>{};
  try {
    if (mode == Mode::kExact || !graph_) return scanLocked(normalised.data(), k, filter);
    auto hits = graphSearchLocked(normalised.data(), k, filter);
    if (!hits) return errors::Fail(errors::Wrap(kContext, hits.error()));
    return hits;
  } catch (const std::exception& e) {  // out of memory, or thrown by the caller's filter
    return errors::Fail(errors::Wrap(kContext, errors::Error(e.what())));
  }
}

std::vector<Hit> VectorIndex::scanLocked(const float* query, std::size_t k,
                                         const IdFilter& filter) const {
  if (const auto* allowed = filter.AllowSet()) return scanIdsLocked(query, k, *allowed);
  TopK top(k);
  const bool all = filter.AllowsAll();
  for (std::uint32_t s = 0; s < live_.size(); ++s) {
    if (live_[s] == 0 || (!all && !filter.Allows(ids_[s]))) continue;
    top.Offer({ids_[s], Dot(query, row(s), options_.dims)});
  }
  return std::move(top).Take();
}

std::vector<Hit> VectorIndex::scanIdsLocked(const float* query, std::size_t k,
                                            std::span<const std::int64_t> ids) const {
  TopK top(k);
  for (const std::int64_t id : ids) {
    const auto it = slot_of_.find(id);
    if (it != slot_of_.end()) top.Offer({id, Dot(query, row(it->second), options_.dims)});
  }
  return std::move(top).Take();
}

errors::Result<std::vector<Hit>> VectorIndex::graphSearchLocked(const float* query, std::size_t k,
                                                                const IdFilter& filter) const {
  const std::size_t live = slot_of_.size();
  // Asking for up to ef_search candidates costs no more than asking for k.
  std::size_t want = std::max(k, options_.graph.ef_search);
  if (const auto* allowed = filter.AllowSet()) {
    if (allowed->size() * kSelectiveShare <= live) return scanIdsLocked(query, k, *allowed);
    want = std::max(want, k * live / allowed->size());
  }
  const bool all = filter.AllowsAll();
  for (;;) {
    const std::size_t n = std::min(want, live);
    auto slots = graph_->Nearest(query, n);
    if (!slots) return errors::Fail(slots.error());
    TopK top(k);
    std::size_t allowed = 0;
    for (const std::uint32_t s : *slots) {
      if (live_[s] == 0 || (!all && !filter.Allows(ids_[s]))) continue;
      ++allowed;
      // Scored from the index's own copy, so both ways of searching give
      // one id the same similarity.
      top.Offer({ids_[s], Dot(query, row(s), options_.dims)});
    }
    if (top.Size() >= k || all) return std::move(top).Take();
    // A filter that lets few of the candidates through is selective: the
    // scan over what it allows misses nothing. So is one that a quarter of
    // the graph has not satisfied, and one the whole graph has not.
    if (allowed * kSelectiveShare < slots->size() || n >= live || n * kWidening > live) {
      return scanLocked(query, k, filter);
    }
    want = n * kWidening;
  }
}

std::size_t VectorIndex::Size() const {
  const std::shared_lock lock(mu_);
  return slot_of_.size();
}

bool VectorIndex::HasGraph() const {
  const std::shared_lock lock(mu_);
  return graph_ != nullptr;
}

}  // namespace ovrin::vectors
