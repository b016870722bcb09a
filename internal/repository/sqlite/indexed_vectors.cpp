#include "internal/repository/sqlite/indexed_vectors.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "internal/platform/log/log.hpp"
#include "internal/platform/vectors/vector_index.hpp"

namespace ovrin::repository::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

// Rows read or vectors added at a time while the index is built or brought
// up to date.
constexpr std::size_t kBatch = 500;

std::int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string WidthCondition(std::size_t dims) {
  return "length(embedding) = " + std::to_string(dims * sizeof(float));
}

const std::int64_t* IntAt(const std::vector<sql::Value>& row, std::size_t i) {
  return i < row.size() ? row[i].If<std::int64_t>() : nullptr;
}

const std::string* TextAt(const std::vector<sql::Value>& row, std::size_t i) {
  return i < row.size() ? row[i].If<std::string>() : nullptr;
}

// Runs the statement and hands each row to each_row.
errors::Status ForEachRow(const ctx::Context& ctx, sql::Database& db, std::string_view statement,
                          std::span<const sql::Value> args,
                          const std::function<void(const std::vector<sql::Value>&)>& each_row) {
  auto rows = db.Query(ctx, statement, args);
  if (!rows) return errors::Fail(rows.error());
  for (;;) {
    auto next = rows->Next();
    if (!next) return errors::Fail(next.error());
    if (!*next) break;
    each_row(rows->CurrentValues());
  }
  return rows->Close();
}

}  // namespace

std::string IndexPathFor(std::string_view database_file) {
  std::string path(database_file);
  if (path.ends_with(".db")) path.resize(path.size() - 3);
  return path + ".vectors";
}

struct IndexedVectors::Counters {
  std::atomic<std::uint64_t> indexed_searches{0};
  std::atomic<std::uint64_t> exact_searches{0};
  std::atomic<std::uint64_t> loads{0};
  std::atomic<std::uint64_t> builds{0};
};

class IndexedVectors::File {
 public:
  File(std::string path, const IndexedVectorsOptions& options, std::shared_ptr<Counters> counters)
      : path_(std::move(path)), options_(options), counters_(std::move(counters)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Join(); }

  // The index, brought up to date with the log, or null when the exact scan
  // is to answer (not loaded or built yet, being saved, another width, no
  // change log in the file).
  errors::Result<vectors::VectorIndex*> Ready(const ctx::Context& ctx, sql::Database& db, std::size_t dims) {
    vectors::VectorIndex* index = nullptr;
    {
      std::lock_guard lock(mu_);
      if (unusable_) return index;
      if (!started_) {
        started_ = true;
        startLocked([this, db = db.shared_from_this(), dims] { open(db, dims); });
        return index;
      }
      if (index_ == nullptr || index_->Dims() != dims) return index;
      index = index_.get();
    }
    bool save = false;
    {
      std::lock_guard sync(sync_mu_);
      if (saving_) return static_cast<vectors::VectorIndex*>(nullptr);
      if (auto st = applyLogLocked(ctx, db, *index); !st) return errors::Fail(st.error());
      // A graph built since the last save is saved too: a restart then
      // need not build it again.
      save = unsaved_ >= options_.save_after_changes ||
             (unsaved_ > 0 && Clock::now() - saved_at_ >= options_.save_every) ||
             (!saved_with_graph_ && index->HasGraph());
    }
    if (save) {
      std::lock_guard lock(mu_);
      startLocked([this, db = db.shared_from_this()] { saveNow(*db); });
    }
    return index;
  }

  // The memory id of each hit the index gave, in order.
  std::vector<VectorHit> Translate(const std::vector<vectors::Hit>& hits) const {
    std::vector<VectorHit> out;
    out.reserve(hits.size());
    std::shared_lock lock(ids_mu_);
    for (const vectors::Hit& hit : hits) {
      auto it = ids_.find(hit.id);
      if (it != ids_.end()) out.push_back({it->second, 1 - hit.similarity});
    }
    return out;
  }

  void SaveIfChanged() {
    Join();
    std::shared_ptr<sql::Database> db;
    const vectors::VectorIndex* index = nullptr;
    {
      std::lock_guard lock(mu_);
      if (index_ == nullptr) return;
      index = index_.get();
      db = db_.lock();
    }
    {
      std::lock_guard sync(sync_mu_);
      if (unsaved_ == 0 && (saved_with_graph_ || !index->HasGraph())) return;
    }
    if (db) saveNow(*db);
  }

  void AwaitIdle() {
    Join();
    const vectors::VectorIndex* index = nullptr;
    {
      std::lock_guard lock(mu_);
      index = index_.get();
    }
    if (index != nullptr) index->AwaitGraphBuild();
  }

  void Join() {
    std::thread worker;
    {
      std::lock_guard lock(mu_);
      worker = std::move(worker_);
    }
    if (worker.joinable()) worker.join();
  }

 private:
  // One piece of background work at a time: a second is not started while
  // one runs (a save asked for meanwhile comes with a later search).
  void startLocked(std::function<void()> work) {
    if (busy_) return;
    if (worker_.joinable()) worker_.join();  // finished: busy_ is false
    busy_ = true;
    worker_ = std::thread([this, work = std::move(work)] {
      work();
      std::lock_guard lock(mu_);
      busy_ = false;
    });
  }

  void open(const std::shared_ptr<sql::Database>& db, std::size_t dims) {
    {
      std::lock_guard lock(mu_);
      db_ = db;
    }
    const auto start = Clock::now();
    const ctx::Context& bg = ctx::Context::Background();
    // The stamp of the index saved last, as the tenant file records it.
    std::optional<vectors::IndexStamp> recorded;
    auto st = ForEachRow(bg, *db, "SELECT saved_change, saved_count FROM memory_vector_state WHERE id = 1", {},
                         [&](const std::vector<sql::Value>& row) {
                           const auto* change = IntAt(row, 0);
                           const auto* count = IntAt(row, 1);
                           if (change && count && *count >= 0) {
                             recorded = vectors::IndexStamp{static_cast<std::uint64_t>(*count), *change};
                           }
                         });
    if (!st) return giveUp(st.error());
    vectors::IndexOptions options;
    options.dims = dims;
    options.graph_threshold = options_.graph_threshold;
    std::string reason = "missing";
    if (recorded) {
      auto loaded = vectors::VectorIndex::Load(path_, options, *recorded);
      if (loaded) {
        // Every row with an embedding: the index may hold rows that changed
        // since, which the log then brings up to date.
        std::unordered_map<std::int64_t, std::string> ids;
        st = ForEachRow(bg, *db, "SELECT seq, id FROM memories WHERE embedding IS NOT NULL", {},
                        [&](const std::vector<sql::Value>& row) {
                          const auto* seq = IntAt(row, 0);
                          const auto* id = TextAt(row, 1);
                          if (seq && id) ids.emplace(*seq, *id);
                        });
        if (!st) return giveUp(st.error());
        const std::size_t count = (*loaded)->Size();
        publish(std::move(*loaded), std::move(ids), recorded->max_version, 0);
        ++counters_->loads;
        log::Default().Info("vector index loaded",
                            {{"vectors", count}, {"dims", dims}, {"elapsed_ms", MillisSince(start)}});
        return;
      }
      reason = errors::Is(loaded.error(), vectors::ErrIndexMissing) ? "missing"
               : errors::Is(loaded.error(), vectors::ErrIndexStale) ? "stale"
                                                                    : "damaged";
    }
    // Built from the table as it is now; what changes while it is read is in
    // the log after the change read first.
    std::int64_t synced = 0;
    st = ForEachRow(bg, *db, "SELECT coalesce(max(change), 0) FROM memory_vector_log", {},
                    [&](const std::vector<sql::Value>& row) {
                      if (const auto* change = IntAt(row, 0)) synced = *change;
                    });
    if (!st) return giveUp(st.error());
    auto made = vectors::VectorIndex::New(options);
    if (!made) return giveUp(made.error());
    std::unique_ptr<vectors::VectorIndex> index = std::move(*made);
    std::unordered_map<std::int64_t, std::string> ids;
    st = ForEachRow(bg, *db,
                    "SELECT seq, id, embedding FROM memories WHERE state = 'active' AND embedding IS NOT NULL AND " +
                        WidthCondition(dims),
                    {}, [&](const std::vector<sql::Value>& row) {
                      const auto* seq = IntAt(row, 0);
                      const auto* id = TextAt(row, 1);
                      const auto* blob = row.size() > 2 ? row[2].If<sql::Bytes>() : nullptr;
                      if (!seq || !id || !blob) return;
                      const std::vector<float> v = FloatsOfBlob(blob->data);
                      if (v.size() != dims) return;
                      // A vector the index refuses (not finite, or zero) is
                      // left out and the rest go in: one at a time.
                      if (index->Add(*seq, v)) ids.emplace(*seq, *id);
                    });
    if (!st) return giveUp(st.error());
    const std::size_t count = index->Size();
    publish(std::move(index), std::move(ids), synced, 1);
    ++counters_->builds;
    log::Default().Info("vector index built", {{"reason", reason},
                                               {"vectors", count},
                                               {"dims", dims},
                                               {"elapsed_ms", MillisSince(start)}});
    // Saved at once, so that a restart loads it.
    saveNow(*db);
  }

  void giveUp(const errors::Error& err) {
    log::Default().Warn("vector index not available, vector search scans the table", {{"err", err}});
    std::lock_guard lock(mu_);
    unusable_ = true;
  }

  void publish(std::unique_ptr<vectors::VectorIndex> index, std::unordered_map<std::int64_t, std::string> ids,
               std::int64_t synced, std::size_t unsaved) {
    {
      std::lock_guard sync(sync_mu_);
      synced_ = synced;
      unsaved_ = unsaved;
      saved_at_ = Clock::now();
    }
    {
      std::unique_lock lock(ids_mu_);
      ids_ = std::move(ids);
    }
    std::lock_guard lock(mu_);
    index_ = std::move(index);
  }

  // Applies the changes logged since the last ones applied: each changed
  // row as it is now (active with an embedding of the index's width: in;
  // otherwise, or gone: out). sync_mu_ is held.
  errors::Status applyLogLocked(const ctx::Context& ctx, sql::Database& db, vectors::VectorIndex& index) {
    std::vector<std::int64_t> changed;
    std::int64_t last = synced_;
    auto st = ForEachRow(ctx, db, "SELECT change, seq FROM memory_vector_log WHERE change > ?1 ORDER BY change",
                         std::vector<sql::Value>{synced_}, [&](const std::vector<sql::Value>& row) {
                           const auto* change = IntAt(row, 0);
                           const auto* seq = IntAt(row, 1);
                           if (!change || !seq) return;
                           last = *change;
                           changed.push_back(*seq);
                         });
    if (!st) return errors::Fail(errors::Wrap("read vector changes", st.error()));
    if (changed.empty()) return {};
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    const std::size_t dims = index.Dims();
    for (std::size_t from = 0; from < changed.size(); from += kBatch) {
      const std::size_t to = std::min(changed.size(), from + kBatch);
      std::string in;
      std::vector<sql::Value> args;
      for (std::size_t i = from; i < to; ++i) {
        in += (i == from ? "?" : ", ?") + std::to_string(i - from + 1);
        args.emplace_back(changed[i]);
      }
      std::unordered_map<std::int64_t, std::pair<std::string, std::vector<float>>> live;
      st = ForEachRow(ctx, db, "SELECT seq, id, state, embedding FROM memories WHERE seq IN (" + in + ")", args,
                      [&](const std::vector<sql::Value>& row) {
                        const auto* seq = IntAt(row, 0);
                        const auto* id = TextAt(row, 1);
                        const auto* state = TextAt(row, 2);
                        const auto* blob = row.size() > 3 ? row[3].If<sql::Bytes>() : nullptr;
                        if (!seq || !id || !state || *state != "active" || !blob) return;
                        std::vector<float> v = FloatsOfBlob(blob->data);
                        if (v.size() == dims) live.emplace(*seq, std::make_pair(*id, std::move(v)));
                      });
      if (!st) return errors::Fail(errors::Wrap("read changed embeddings", st.error()));
      std::unique_lock ids(ids_mu_);
      for (std::size_t i = from; i < to; ++i) {
        auto it = live.find(changed[i]);
        if (it != live.end() && index.Add(changed[i], it->second.second)) {
          ids_[changed[i]] = it->second.first;
        } else {
          index.Remove(changed[i]);
        }
      }
    }
    synced_ = last;
    unsaved_ += changed.size();
    return {};
  }

  // Writes the index, then records its stamp in the tenant file and trims
  // the log up to it. Meanwhile the index is left as it is (searches scan
  // the table), so the stamp tells what the saved file holds.
  void saveNow(sql::Database& db) {
    const vectors::VectorIndex* index = nullptr;
    {
      std::lock_guard lock(mu_);
      index = index_.get();
    }
    if (index == nullptr) return;
    const auto start = Clock::now();
    vectors::IndexStamp stamp;
    bool with_graph = false;
    {
      std::lock_guard sync(sync_mu_);
      saving_ = true;
      stamp = {index->Size(), synced_};
      with_graph = index->HasGraph();
    }
    const ctx::Context& bg = ctx::Context::Background();
    auto st = index->Save(path_, stamp);
    if (st) {
      auto recorded = db.Exec(bg,
                              "INSERT INTO memory_vector_state (id, saved_change, saved_count) VALUES (1, ?1, ?2) "
                              "ON CONFLICT (id) DO UPDATE SET saved_change = excluded.saved_change, "
                              "saved_count = excluded.saved_count",
                              {stamp.max_version, static_cast<std::int64_t>(stamp.count)});
      if (!recorded) st = errors::Fail(recorded.error());
    }
    if (st) {
      // The log before the saved change is needed no more: a load starts
      // from the saved file, a build from the table.
      if (auto trimmed = db.Exec(bg, "DELETE FROM memory_vector_log WHERE change <= ?1", {stamp.max_version});
          !trimmed) {
        log::Default().Warn("vector change log not trimmed", {{"err", trimmed.error()}});
      }
    }
    {
      std::lock_guard sync(sync_mu_);
      saving_ = false;
      if (st) {
        unsaved_ = 0;
        saved_at_ = Clock::now();
        saved_with_graph_ = with_graph;
      }
    }
    if (!st) {
      log::Default().Warn("vector index not saved", {{"err", st.error()}});
      return;
    }
    log::Default().Info("vector index saved", {{"vectors", stamp.count}, {"elapsed_ms", MillisSince(start)}});
  }

  const std::string path_;
  const IndexedVectorsOptions options_;
  const std::shared_ptr<Counters> counters_;

  std::mutex mu_;  // the fields below up to sync_mu_
  bool started_ = false;
  bool unusable_ = false;
  bool busy_ = false;
  std::thread worker_;
  std::unique_ptr<vectors::VectorIndex> index_;  // set once, when ready
  std::weak_ptr<sql::Database> db_;

  std::mutex sync_mu_;  // applying the log, and the stamp of a save
  std::int64_t synced_ = 0;
  std::size_t unsaved_ = 0;
  Clock::time_point saved_at_{};
  bool saving_ = false;
  bool saved_with_graph_ = false;  // the last save held the graph

  mutable std::shared_mutex ids_mu_;
  std::unordered_map<std::int64_t, std::string> ids_;  // seq -> memory id
};

IndexedVectors::IndexedVectors(IndexedVectorsOptions options)
    : options_(options), exact_(NewExactScan()), counters_(std::make_shared<Counters>()) {}

IndexedVectorsCounts IndexedVectors::Counts() const {
  return {counters_->indexed_searches.load(), counters_->exact_searches.load(), counters_->loads.load(),
          counters_->builds.load()};
}

IndexedVectors::~IndexedVectors() {
  std::lock_guard lock(mu_);
  for (auto& [path, file] : files_) file->Join();
}

std::shared_ptr<IndexedVectors::File> IndexedVectors::fileFor(const ctx::Context& ctx, sql::Database& db) {
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(&db);
    if (it != handles_.end()) {
      if (auto known = it->second.db.lock(); known.get() == &db) return it->second.file;
    }
  }
  std::string file;
  auto st = ForEachRow(ctx, db, "SELECT file FROM pragma_database_list WHERE name = 'main'", {},
                       [&](const std::vector<sql::Value>& row) {
                         if (const auto* text = TextAt(row, 0)) file = *text;
                       });
  if (!st || file.empty()) return nullptr;  // in memory: nothing to keep an index beside
  const std::string path = IndexPathFor(file);
  std::lock_guard lock(mu_);
  for (auto it = handles_.begin(); it != handles_.end();) {
    it = it->second.db.expired() ? handles_.erase(it) : std::next(it);
  }
  auto& entry = files_[path];
  if (!entry) entry = std::make_shared<File>(path, options_, counters_);
  handles_[&db] = Known{db.shared_from_this(), entry};
  return entry;
}

errors::Result<std::vector<VectorHit>> IndexedVectors::Nearest(const ctx::Context& ctx, sql::Database& db,
                                                               std::span<const float> query, const FilterConds& where,
                                                               const domain::MemoryFilter& filter,
                                                               std::int64_t limit) {
  const auto exact = [&] {
    ++counters_->exact_searches;
    return exact_->Nearest(ctx, db, query, where, filter, limit);
  };
  if (query.empty() || limit < 1) return std::vector<VectorHit>{};
  // The index holds active memories only.
  if (!filter.State.empty() && filter.State != "active") return exact();
  auto file = fileFor(ctx, db);
  if (!file) return exact();
  auto index = file->Ready(ctx, db, query.size());
  if (!index) return errors::Fail(index.error());
  if (*index == nullptr) return exact();

  vectors::IdFilter allowed;
  const bool narrowed = !filter.Tags.empty() || !filter.Source.empty() || !filter.MemoryType.empty() ||
                        !filter.AgentID.empty() || !filter.SessionID.empty();
  if (narrowed) {
    // Without the state condition: the index holds active memories only,
    // and the caller reads the hits under the whole filter again. What is
    // left is, for one condition, a walk of that column's index alone (the
    // row's later columns sit behind its embedding).
    domain::MemoryFilter any_state = filter;
    any_state.State = "all";
    const FilterConds narrowing = buildFilterConds(Dialect::kSQLite, any_state);
    std::vector<std::int64_t> seqs;
    auto st = ForEachRow(ctx, db, "SELECT seq FROM memories WHERE " + narrowing.Joined(), narrowing.args,
                         [&](const std::vector<sql::Value>& row) {
                           if (const auto* seq = IntAt(row, 0)) seqs.push_back(*seq);
                         });
    if (!st) return errors::Fail(st.error());
    if (seqs.empty()) return std::vector<VectorHit>{};
    allowed = vectors::IdFilter::AllowOnly(std::move(seqs));
  }
  auto hits = (*index)->Search(query, static_cast<std::size_t>(limit), allowed);
  if (!hits) return errors::Fail(hits.error());
  ++counters_->indexed_searches;
  return file->Translate(*hits);
}

void IndexedVectors::SaveAll() {
  std::vector<std::shared_ptr<File>> files;
  {
    std::lock_guard lock(mu_);
    for (auto& [path, file] : files_) files.push_back(file);
  }
  for (const auto& file : files) file->SaveIfChanged();
}

void IndexedVectors::AwaitIdle() {
  std::vector<std::shared_ptr<File>> files;
  {
    std::lock_guard lock(mu_);
    for (auto& [path, file] : files_) files.push_back(file);
  }
  for (const auto& file : files) file->AwaitIdle();
}

std::shared_ptr<IndexedVectors> SharedIndexedVectors() {
  static const auto shared = std::make_shared<IndexedVectors>();
  return shared;
}

}  // namespace ovrin::repository::sqlite
