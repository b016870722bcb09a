/*
 * Ranks stored embeddings by their cosine distance to a query vector, and converts embeddings to
 * and from their stored form. The scan lets the database apply the filter and the width check,
 * then decodes each blob, measures it and keeps the best in a bounded heap. It holds no state
 * between calls, and its memory for hits grows with the limit, not with the rows read.
 */
#include "internal/repository/sqlite/vector_leg.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ovrin::repository::sqlite {

double CosineDistance(std::span<const float> a, std::span<const float> b) {
  double dot = 0, na = 0, nb = 0;
  // With unequal widths only the shared leading part counts, in the norms as well as in the
  // product.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  // A zero norm would make the division below 0/0, and a NaN distance would break the ordering the
  // heap relies on.
  if (na == 0 || nb == 0) return 1;
  // For (1,0) and (2,0) this is 1 - 2/(1*2) = 0, as length does not matter; for (1,0) and (0,1) it
  // is 1.
  return 1 - dot / (std::sqrt(na) * std::sqrt(nb));
}

sql::Value EmbeddingBlob(std::span<const float> v) {
  // An empty embedding is stored as NULL, which the scan's IS NOT NULL passes over.
  if (v.empty()) return {};
  return sql::FloatVector{std::vector<float>(v.begin(), v.end())};
}

std::vector<float> FloatsOfBlob(std::string_view bytes) {
  // With four-byte floats, 12 bytes give three floats and 10 bytes give none.
  if (bytes.empty() || bytes.size() % sizeof(float) != 0) return {};
  std::vector<float> out(bytes.size() / sizeof(float));
  // Copied, not cast, because the bytes of a string view need not be aligned for float.
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

namespace {

class ExactScan final : public VectorLeg {
 public:
  errors::Result<std::vector<VectorHit>> Nearest(const ctx::Context& ctx, sql::Database& db,
                                                 std::span<const float> query, const FilterConds& where,
                                                 const domain::MemoryFilter& /*filter*/, std::int64_t limit) override {
    std::vector<VectorHit> hits;
    // A negative limit must stop here, or the cast to size_t below would turn it into a huge
    // count.
    if (query.empty() || limit < 1) return hits;
    const std::string statement = "SELECT id, embedding FROM memories WHERE " + where.Joined() +
                                  " AND embedding IS NOT NULL AND length(embedding) = " +
                                  std::to_string(query.size() * sizeof(float));
    auto rows = db.Query(ctx, statement, where.args);
    if (!rows) return errors::Fail(rows.error());
    const auto keep = static_cast<std::size_t>(limit);
    // True when a is the nearer, so the standard heap calls put the farthest on top. Equal
    // distances are ordered by id, which keeps results repeatable.
    const auto farther = [](const VectorHit& a, const VectorHit& b) {
      return a.distance < b.distance || (a.distance == b.distance && a.id < b.id);
    };
    for (;;) {
      auto next = rows->Next();
      // A failure partway drops the hits gathered so far; a partial ranking is never returned.
      if (!next) return errors::Fail(next.error());
      if (!*next) break;
      const auto& row = rows->CurrentValues();
      const auto* blob = row.size() == 2 ? row[1].If<sql::Bytes>() : nullptr;
      const auto* id = row.size() == 2 ? row[0].If<std::string>() : nullptr;
      if (blob == nullptr || id == nullptr) continue;
      const std::vector<float> v = FloatsOfBlob(blob->data);
      if (v.size() != query.size()) continue;
      // A heap of the nearest seen so far, the farthest of them on top.
      hits.push_back({*id, CosineDistance(query, v)});
      std::push_heap(hits.begin(), hits.end(), farther);
      // With a limit of 2 and distances 0.4, 0.1 and 0.3, the third push makes three hits and the
      // pop removes 0.4.
      if (hits.size() > keep) {
        std::pop_heap(hits.begin(), hits.end(), farther);
        hits.pop_back();
      }
    }
    // Sorting with the heap's own comparison leaves the nearest first.
    std::sort_heap(hits.begin(), hits.end(), farther);
    return hits;
  }
};

}  // namespace

std::shared_ptr<VectorLeg> NewExactScan() { return std::make_shared<ExactScan>(); }

}  // namespace ovrin::repository::sqlite
