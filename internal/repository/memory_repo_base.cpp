/*
 * Stores memories in SQL and keeps rows in memory_versions for the changes made to them. The
 * constructor builds the statement texts for one dialect, and the methods bind values to them in a
 * fixed order. A change that leaves a version first calls ensureVersionsTable, then opens a
 * transaction, changes the memories row, writes the version and commits, so either both are kept
 * or neither. PagedHistory walks the chain of superseded memories, sorts the positions of their
 * versions and only then loads one page of them. The versions_ready_ flag is shared between calls.
 */
#include "internal/repository/memory_repo_base.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "internal/platform/log/log.hpp"
#include "internal/repository/columns.hpp"
#include "internal/repository/history_cursor.hpp"
#include "internal/repository/history_sql.hpp"

namespace ovrin::repository {

using domain::ErrNotFound;
using domain::Memory;

namespace {

// Inserts of one BulkCreate go out in pipelines of at most this many, so a
// huge batch does not sit in the client's send buffer all at once.
constexpr std::size_t kBulkChunk = 500;

// Whole memories are selected through kMemoryColumns and not with *, because the scan gets the
// values without their names: a column added or moved there has to be matched in the scanning
// code.
std::string SelectMemories(std::string_view rest) {
  return "SELECT " + std::string(kMemoryColumns) + " FROM memories " + std::string(rest);
}

// "?, ?, ?" for n values.
std::string Marks(std::size_t n) {
  // Marks(3) gives "?, ?, ?". Marks(0) gives nothing, and PostgreSQL and MySQL refuse an empty IN
  // (), so both users pass slices that hold at least one id.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The event a state change leaves.
std::string_view EventOfState(std::string_view state) {
  // States other than deleted and archived fall through to an update, active included.
  // VersionOfRow therefore tests for active itself before it asks here, and SetState does not ask
  // at all for active.
  if (state == domain::kStateDeleted) return domain::kEventDeleted;
  if (state == domain::kStateArchived) return domain::kEventSuperseded;
  return domain::kEventUpdated;
}

// The one version a memory written before versions were kept shows: its row
// as it is now.
domain::MemoryVersion VersionOfRow(const Memory& m) {
  domain::MemoryVersion v;
  v.MemoryID = m.ID;
  // A stored version below 1 counts as the first, so a row with 0 shows version 1. Restore takes
  // this value too for the version row it writes.
  v.Version = m.Version < 1 ? 1 : m.Version;
  v.Event = m.State == domain::kStateActive ? std::string(domain::kEventCreated) : std::string(EventOfState(m.State));
  v.Content = m.Content;
  v.Tags = m.Tags;
  v.Metadata = m.Metadata;
  v.MemoryType = m.MemoryType;
  // Who last changed the row, or its owner when nobody is recorded. recordCreated uses the same
  // fallback, so a version reads alike whether it was stored or derived from the row.
  v.Agent = m.UpdatedBy.empty() ? m.AgentID : m.UpdatedBy;
  v.SupersededBy = m.SupersededBy;
  v.ChangedAt = m.UpdatedAt;
  return v;
}

// Reads the columns by position: memory_id, version, event, content, tags, metadata, memory_type,
// agent, superseded_by, changed_at. PagedHistory's select has to keep that order. All ten reads
// run before the loop looks at their results, and the first failure in column order is the one
// returned.
errors::Result<domain::MemoryVersion> ScanVersion(const std::vector<sql::Value>& row) {
  if (row.size() != 10) return errors::Fail("expected 10 columns, got " + std::to_string(row.size()));
  domain::MemoryVersion v;
  std::string tags, metadata;
  for (auto st : {readText(row[0], "memory_id", false, v.MemoryID), readInt(row[1], "version", v.Version),
                  readText(row[2], "event", false, v.Event), readText(row[3], "content", false, v.Content),
                  readText(row[4], "tags", true, tags), readText(row[5], "metadata", true, metadata),
                  readText(row[6], "memory_type", true, v.MemoryType), readText(row[7], "agent", true, v.Agent),
                  readText(row[8], "superseded_by", true, v.SupersededBy),
                  readTime(row[9], "changed_at", v.ChangedAt)}) {
    if (!st) return errors::Fail(st.error());
  }
  // Rows may lack a type; they show as pinned, the same default that typeOrPinned applies when a
  // memory is written.
  if (v.MemoryType.empty()) v.MemoryType = domain::kTypePinned;
  v.Tags = unmarshalTags(tags);
  v.Metadata = unmarshalRawJSON(metadata);
  return v;
}

// Maps an update that matched no row to ErrNotFound. The callers return it before Commit, so the
// open transaction ends with nothing written.
Status AffectedOne(const Result<std::int64_t>& changed) {
  if (!changed) return errors::Fail(changed.error());
  if (*changed == 0) return errors::Fail(ErrNotFound);
  return {};
}

}  // namespace

void logFTSEnabled() { log::Default().Info("FTS search enabled via OVRIN_FTS_ENABLED"); }

MemoryRepoBase::MemoryRepoBase(std::shared_ptr<sql::Database> db, bool fts_enabled, MemoryRepoOptions options)
    : db_(std::move(db)), options_(options), fts_available_(fts_enabled) {
  // Statements that are complete go through Rebind once, here. insert_head_, insert_row_, the two
  // update texts and the version row pieces keep their "?" because callers still append rows or a
  // condition: numbered now, a second row would reuse the numbers of the first. Those callers
  // rebind the finished text just before it runs.
  const Dialect d = options_.dialect;
  insert_head_ = options_.embedding_generated
                     ? "INSERT INTO memories (id, content, source, tags, metadata, memory_type, agent_id, "
                       "session_id, state, version, updated_by, created_at, updated_at)\n"
                     : "INSERT INTO memories (id, content, source, tags, metadata, embedding, memory_type, "
                       "agent_id, session_id, state, version, updated_by, created_at, updated_at)\n";
  // Ten markers when the database generates the embedding, eleven otherwise, in the order
  // insertArgs returns its values. The state is the literal 'active' and both times come from the
  // database's clock, so a plain create ignores the State, CreatedAt and UpdatedAt of the memory
  // it is given.
  insert_row_ = options_.embedding_generated ? "(?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?, NOW(), NOW())"
                                             : "(?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?, NOW(), NOW())";
  insert_ = Rebind(d, insert_head_ + "\tVALUES " + insert_row_);
  get_by_id_ = Rebind(d, SelectMemories("WHERE id = ? AND state = 'active'"));
  update_with_embedding_ =
      "UPDATE memories SET content = ?, tags = ?, metadata = ?, embedding = ?, version = version + 1, "
      "updated_by = ?, updated_at = NOW()\n\tWHERE id = ?";
  update_ =
      "UPDATE memories SET content = ?, tags = ?, metadata = ?, version = version + 1, updated_by = ?, "
      "updated_at = NOW()\n\tWHERE id = ?";
  // The condition on the state makes archiving a one-time step: a second call, or a race lost to
  // another writer, matches no row and ends in ErrNotFound. set_state_ is guarded the same way.
  archive_ = Rebind(d, "UPDATE memories SET state = 'archived', superseded_by = ?, updated_at = NOW()\n"
                       "\tWHERE id = ? AND state = 'active'");
  set_state_ = Rebind(d, "UPDATE memories SET state = ?, updated_at = NOW() WHERE id = ? AND state = 'active'");
  // There is no condition on the state here, so SoftDelete can tell a memory that is deleted
  // already from one that has no row, and can also delete an archived one.
  lock_state_ = Rebind(d, "SELECT state FROM memories WHERE id = ?" + std::string(RowLock(d)));
  soft_delete_ = Rebind(d, "UPDATE memories SET state = 'deleted', updated_at = NOW() WHERE id = ?");
  count_active_ = "SELECT COUNT(*) FROM memories WHERE state = 'active'";
  bootstrap_ = Rebind(d, SelectMemories("WHERE state = 'active' ORDER BY updated_at DESC LIMIT ?"));
  // Keyset order on the primary key: each page starts where the last one
  // ended, however many memories before it got their embedding meanwhile.
  // An empty content has no embedding to ask for.
  list_unembedded_ = Rebind(d, "SELECT id, content FROM memories WHERE embedding IS NULL AND content <> '' AND id > ? "
                               "ORDER BY id LIMIT ?");
  count_unembedded_ = "SELECT COUNT(*) FROM memories WHERE embedding IS NULL AND content <> ''";
  // updated_at set to itself: MySQL's ON UPDATE CURRENT_TIMESTAMP leaves a
  // column alone that the statement sets; PostgreSQL's trigger keeps the
  // time of an update that changes nothing but the embedding.
  set_embedding_ =
      Rebind(d, "UPDATE memories SET embedding = ?, updated_at = updated_at WHERE id = ? AND embedding IS NULL");
  // The row is copied inside the database: nothing travels back and forth,
  // and the version holds exactly what the change left.
  const std::string text_param = d == Dialect::kPostgres ? "CAST(? AS TEXT)" : "?";
  const std::string version_insert =
      "INSERT INTO memory_versions (memory_id, version, event, content, tags, metadata, memory_type, agent, "
      "superseded_by, changed_at)\n\tSELECT id, COALESCE(version, 1), ";
  // The time the statement runs, after the change took its row lock: of two
  // changes racing on one memory, the one applied last is the newest.
  // (PostgreSQL's NOW() would be when the transaction began.)
  const std::string now = d == Dialect::kPostgres ? "clock_timestamp()" : "NOW(6)";
  // Binds the event, the agent and the memory's id, in that order; recordVersion builds its
  // argument list to match.
  version_one_ = Rebind(d, version_insert + text_param + ", content, tags, metadata, memory_type, " + text_param +
                               ", superseded_by, " + now + " FROM memories WHERE id = ?");
  // Binds the successor's id first and the archived memory's id second. The inner select finds an
  // agent only when the successor's row is in the table by then; otherwise the version's agent is
  // NULL.
  version_superseded_ =
      Rebind(d, version_insert + "'superseded', content, tags, metadata, memory_type, "
                                 "(SELECT COALESCE(s.updated_by, s.agent_id) FROM memories s WHERE s.id = ?), "
                                 "superseded_by, " + now + " FROM memories WHERE id = ?");
  // A new memory's first version is written from the values of its insert,
  // not read back from the table: a lookup of many IDs planned while the
  // table was small (a cached generic plan) keeps scanning all of it as an
  // import grows it.
  version_created_head_ =
      "INSERT INTO memory_versions (memory_id, version, event, content, tags, metadata, memory_type, agent, "
      "superseded_by, changed_at)\n\tVALUES ";
  // Seven markers a row, filled by recordCreated in this order: memory id, version, content, tags,
  // metadata, type and agent. The event is fixed, and superseded_by is NULL because a new memory
  // has no successor yet.
  version_created_row_ = "(?, ?, 'created', ?, ?, ?, ?, ?, NULL, " + now + ")";

  // A restored memory keeps what the export shows of it. An id the tenant
  // has already is skipped, and only that: MySQL's INSERT IGNORE would also
  // turn a refused value (too long, out of range) into a warning and store
  // the row mangled, where the update of the id to itself changes nothing
  // and reports no row (no CLIENT_FOUND_ROWS on our sessions).
  const std::string restore_columns =
      options_.embedding_generated
          ? "INSERT INTO memories (id, content, source, tags, metadata, memory_type, agent_id, session_id, state, "
            "version, updated_by, superseded_by, created_at, updated_at)\n"
            "\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, NOW()), COALESCE(?, NOW()))"
          : "INSERT INTO memories (id, content, source, tags, metadata, embedding, memory_type, agent_id, "
            "session_id, state, version, updated_by, superseded_by, created_at, updated_at)\n"
            "\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, NOW()), COALESCE(?, NOW()))";
  restore_ = Rebind(d, restore_columns + (d == Dialect::kMySQL ? " ON DUPLICATE KEY UPDATE id = id"
                                                               : " ON CONFLICT (id) DO NOTHING"));
  // Ten markers a row: unlike in a created row, the event and the successor are bound too, and the
  // time is the memory's own. A NULL time falls back to the current one.
  version_restored_row_ = "(?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, " + now + "))";
}

// Callers run this before they open their transaction, because it works on db_ and because MySQL
// commits an open transaction when it meets CREATE TABLE. Once the flag is set, a call costs a
// single load. Two threads arriving together may both probe and create, which the IF NOT EXISTS
// statements allow for.
Status MemoryRepoBase::ensureVersionsTable(const ctx::Context& ctx) {
  if (versions_ready_.load(std::memory_order_acquire)) return {};
  // A cheap probe first: the statements below take locks on a table that
  // exists, and nearly every tenant has it.
  const auto exists = [&] {
    // WHERE 1 = 0 makes the server resolve the table without returning a row, so ErrNoRows is the
    // normal answer when the table exists. Any other error counts as absent and leads on to the
    // create statements, whose own error is reported if the probe fails again after it.
    auto row = db_->QueryRow(ctx, "SELECT 1 FROM memory_versions WHERE 1 = 0");
    return row || errors::Is(row.error(), sql::ErrNoRows);
  };
  if (exists()) {
    versions_ready_.store(true, std::memory_order_release);
    return {};
  }
  for (const std::string& statement : MemoryVersionsSchema(options_.dialect)) {
    if (auto r = db_->Exec(ctx, statement); !r) {
      // Another process may have created it at the same moment.
      if (!exists()) {
        return errors::Fail(errors::Wrap("create memory_versions", r.error()));
      }
    }
  }
  versions_ready_.store(true, std::memory_order_release);
  return {};
}

// The memories row supplies everything but the event and the agent, so this has to run after the
// change and in the same transaction. Called earlier, it would record the old content under the
// new event.
Status MemoryRepoBase::recordVersion(const ctx::Context& ctx, sql::Tx& tx, std::string_view id,
                                     std::string_view event, std::string_view agent) const {
  const sql::Value args[] = {sql::Value(event), sql::Value::TextOrNull(agent), sql::Value(id)};
  if (auto r = tx.Exec(ctx, version_one_, args); !r) return errors::Fail(errors::Wrap("record version", r.error()));
  return {};
}

// Writes the versions of freshly inserted memories in one statement, a row for each. An empty list
// returns at once, as VALUES without rows is not valid SQL. The fields are taken from the objects
// as given and not compared with the table, so they have to be the ones just inserted in tx.
Status MemoryRepoBase::recordCreated(const ctx::Context& ctx, sql::Tx& tx,
                                     std::span<const Memory* const> memories) const {
  if (memories.empty()) return {};
  std::string query = version_created_head_;
  std::vector<sql::Value> args;
  args.reserve(memories.size() * 7);
  for (std::size_t i = 0; i < memories.size(); ++i) {
    const Memory& m = *memories[i];
    if (i > 0) query += ", ";
    query += version_created_row_;
    // What the row's insert stored, as the other versions read it from the
    // row: the agent is who last changed it, else who owns it.
    args.emplace_back(m.ID);
    args.emplace_back(m.Version);
    args.emplace_back(m.Content);
    args.emplace_back(marshalTags(m.Tags));
    args.push_back(nullJSON(m.Metadata));
    args.emplace_back(typeOrPinned(m.MemoryType));
    args.push_back(sql::Value::TextOrNull(m.UpdatedBy.empty() ? m.AgentID : m.UpdatedBy));
  }
  // Rebind sees the joined text, so on PostgreSQL the markers of two memories run from $1 to $14
  // and do not start again at the second row.
  if (auto r = tx.Exec(ctx, Rebind(dialect(), query), args); !r) {
    return errors::Fail(errors::Wrap("record versions", r.error()));
  }
  return {};
}

// The order here is a contract with insert_head_ and insert_row_, and Restore also relies on the
// list ending in version and updated_by. An empty embedding is stored as NULL, the mark by which
// ListWithoutEmbedding and SetEmbeddings find a memory later. Where the database generates the
// column, no value is passed for it.
std::vector<sql::Value> MemoryRepoBase::insertArgs(const Memory& m) const {
  std::vector<sql::Value> args;
  args.reserve(11);
  args.emplace_back(m.ID);
  args.emplace_back(m.Content);
  args.push_back(sql::Value::TextOrNull(m.Source));
  args.emplace_back(marshalTags(m.Tags));
  args.push_back(nullJSON(m.Metadata));
  if (!options_.embedding_generated) {
    args.push_back(m.Embedding.empty() ? sql::Value() : vectorParam(m.Embedding));
  }
  args.emplace_back(typeOrPinned(m.MemoryType));
  args.push_back(sql::Value::TextOrNull(m.AgentID));
  args.push_back(sql::Value::TextOrNull(m.SessionID));
  args.emplace_back(m.Version);
  args.push_back(sql::Value::TextOrNull(m.UpdatedBy));
  return args;
}

// Inserts the memory and its first version together. An early return after Begin leaves without a
// commit, so a failure to write the version also takes back the insert.
Status MemoryRepoBase::Create(const ctx::Context& ctx, const Memory& m) {
  if (auto st = ensureVersionsTable(ctx); !st) return errors::Fail(errors::Wrap("create memory", st.error()));
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("create memory", tx.error()));
  const auto args = insertArgs(m);
  if (auto r = tx->Exec(ctx, insert_, args); !r) {
    // An ID chosen by the caller (an import's) may be taken already.
    if (options_.is_duplicate_key(r.error())) return errors::Fail(errors::Wrap("create memory", domain::ErrDuplicateKey));
    return errors::Fail(errors::Wrap("create memory", r.error()));
  }
  const Memory* created[] = {&m};
  if (auto st = recordCreated(ctx, *tx, created); !st) return errors::Fail(errors::Wrap("create memory", st.error()));
  if (auto st = tx->Commit(ctx); !st) return errors::Fail(errors::Wrap("create memory", st.error()));
  return {};
}

// Puts all the memories into one INSERT, so a single taken id refuses the whole batch with
// ErrDuplicateKey and nothing is stored. The error does not tell which memory it was; BulkCreate
// names it. One memory alone goes through Create and its ready-made statement, and an empty span
// succeeds without touching the database.
Status MemoryRepoBase::CreateMany(const ctx::Context& ctx, std::span<const Memory> memories) {
  if (memories.empty()) return {};
  if (memories.size() == 1) return Create(ctx, memories.front());
  if (auto st = ensureVersionsTable(ctx); !st) return errors::Fail(errors::Wrap("create memories", st.error()));
  std::string query = insert_head_ + "\tVALUES ";
  std::vector<sql::Value> args;
  std::vector<const Memory*> created;
  args.reserve(memories.size() * 11);
  created.reserve(memories.size());
  for (std::size_t i = 0; i < memories.size(); ++i) {
    if (i > 0) query += ", ";
    query += insert_row_;
    for (auto& v : insertArgs(memories[i])) args.push_back(std::move(v));
    created.push_back(&memories[i]);
  }
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("create memories", tx.error()));
  if (auto r = tx->Exec(ctx, Rebind(dialect(), query), args); !r) {
    if (options_.is_duplicate_key(r.error())) {
      return errors::Fail(errors::Wrap("create memories", domain::ErrDuplicateKey));
    }
    return errors::Fail(errors::Wrap("create memories", r.error()));
  }
  if (auto st = recordCreated(ctx, *tx, created); !st) return errors::Fail(errors::Wrap("create memories", st.error()));
  if (auto st = tx->Commit(ctx); !st) return errors::Fail(errors::Wrap("create memories", st.error()));
  return {};
}

// Inserts memories with the state, successor and times they carry and returns how many were new.
// Ids that exist already are passed over without an error, so a batch can be sent again: the
// second run returns 0. Null entries are refused before the database is touched.
Result<std::int64_t> MemoryRepoBase::Restore(const ctx::Context& ctx, std::span<const Memory* const> memories) {
  for (std::size_t i = 0; i < memories.size(); ++i) {
    if (memories[i] == nullptr) return errors::Fail("restore memory #" + std::to_string(i) + ": no memory given");
  }
  if (memories.empty()) return std::int64_t{0};
  if (auto st = ensureVersionsTable(ctx); !st) return errors::Fail(errors::Wrap("restore memories", st.error()));
  std::vector<std::vector<sql::Value>> lists;
  lists.reserve(memories.size());
  for (const Memory* m : memories) {
    // A list ending in session_id, version, updated_by becomes session_id, state, version,
    // updated_by, superseded_by, created_at, updated_at, the column order of restore_. A memory
    // without a state arrives as active, and a zero time is bound as NULL so that COALESCE puts in
    // the current time.
    std::vector<sql::Value> args = insertArgs(*m);
    // insertArgs ends with version and updated_by; the state goes before them.
    args.insert(args.end() - 2, sql::Value(m->State.empty() ? std::string(domain::kStateActive) : m->State));
    args.push_back(sql::Value::TextOrNull(m->SupersededBy));
    args.push_back(m->CreatedAt.IsZero() ? sql::Value() : sql::Value(m->CreatedAt));
    args.push_back(m->UpdatedAt.IsZero() ? sql::Value() : sql::Value(m->UpdatedAt));
    lists.push_back(std::move(args));
  }
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("restore memories", tx.error()));
  auto inserted = tx->ExecBatch(ctx, restore_, lists);
  if (!inserted) {
    const errors::Error& err = inserted.error();
    // A BatchFailure carries the place of the failed memory in the batch and the database's own
    // error as its cause. The index is clamped so that the lookup stays in bounds; without a
    // BatchFailure the first memory is named.
    const auto* where = err.As<sql::BatchFailure>();
    const errors::Error& cause = where != nullptr && err.Cause() != nullptr ? *err.Cause() : err;
    const std::size_t failed = where != nullptr ? std::min(where->index, memories.size() - 1) : 0;
    return errors::Fail(errors::Wrap("restore memory " + memories[failed]->ID, cause));
  }
  // Each restored memory's one version: the memory as it arrived, at the
  // time it last changed, as the history shows a memory without versions.
  std::string query = version_created_head_;
  std::vector<sql::Value> args;
  std::int64_t count = 0;
  for (std::size_t i = 0; i < memories.size(); ++i) {
    // The batch gives one count per memory, in the same order, and 0 means the id was there
    // already. Such a memory must get no version, or its history would show a change that never
    // happened. With counts 1, 0, 1 the query gets two rows and the result is 2.
    if ((*inserted)[i] <= 0) continue;
    const Memory& m = *memories[i];
    // Picks the event from the state the memory arrived in: an active one is recorded as created,
    // an archived one as superseded, a deleted one as deleted.
    const domain::MemoryVersion v = VersionOfRow(m);
    if (count++ > 0) query += ", ";
    query += version_restored_row_;
    args.emplace_back(v.MemoryID);
    args.emplace_back(v.Version);
    args.emplace_back(v.Event);
    args.emplace_back(m.Content);
    args.emplace_back(marshalTags(m.Tags));
    args.push_back(nullJSON(m.Metadata));
    args.emplace_back(typeOrPinned(m.MemoryType));
    args.push_back(sql::Value::TextOrNull(v.Agent));
    args.push_back(sql::Value::TextOrNull(m.SupersededBy));
    args.push_back(m.UpdatedAt.IsZero() ? sql::Value() : sql::Value(m.UpdatedAt));
  }
  // When every memory was skipped, the query ends at VALUES with no rows and must not run.
  if (count > 0) {
    if (auto r = tx->Exec(ctx, Rebind(dialect(), query), args); !r) {
      return errors::Fail(errors::Wrap("restore memories: record versions", r.error()));
    }
  }
  if (auto st = tx->Commit(ctx); !st) return errors::Fail(errors::Wrap("restore memories", st.error()));
  return count;
}

// Sees active memories only, so an archived or deleted id gives ErrNotFound just as an unknown one
// does.
Result<Memory> MemoryRepoBase::GetByID(const ctx::Context& ctx, std::string_view id) {
  auto row = db_->QueryRow(ctx, get_by_id_, {id});
  if (!row) {
    if (errors::Is(row.error(), sql::ErrNoRows)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap("scan memory", row.error()));
  }
  auto m = scanMemory(row->Values(), ScoreColumn::kNone);
  if (!m) return errors::Fail(errors::Wrap("scan memory", m.error()));
  return m;
}

// With expected_version 4 the row must still be at 4; the update moves it to 5, and the version
// copied from the row says 5. If another writer got there first, no row matches and the caller
// gets ErrNotFound, the same as for a missing id. An expected_version of zero or less skips the
// check. The vector is left as it is when the memory brings none.
Status MemoryRepoBase::UpdateOptimistic(const ctx::Context& ctx, const Memory& m, std::int64_t expected_version) {
  const bool with_embedding = !options_.embedding_generated && !m.Embedding.empty();
  std::string query = with_embedding ? update_with_embedding_ : update_;
  std::vector<sql::Value> args;
  args.reserve(7);
  args.emplace_back(m.Content);
  args.emplace_back(marshalTags(m.Tags));
  args.push_back(nullJSON(m.Metadata));
  if (with_embedding) args.push_back(vectorParam(m.Embedding));
  args.push_back(sql::Value::TextOrNull(m.UpdatedBy));
  args.emplace_back(m.ID);
  // The marker is added at the end of the text, so its value has to come last, after the id.
  if (expected_version > 0) {
    query += " AND version = ?";
    args.emplace_back(expected_version);
  }
  if (auto st = ensureVersionsTable(ctx); !st) return errors::Fail(errors::Wrap("update memory", st.error()));
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("update memory", tx.error()));
  auto changed = tx->Exec(ctx, Rebind(dialect(), query), args);
  if (!changed) return errors::Fail(errors::Wrap("update memory", changed.error()));
  if (*changed == 0) return errors::Fail(ErrNotFound);
  if (auto st = recordVersion(ctx, *tx, m.ID, domain::kEventUpdated, m.UpdatedBy); !st) {
    return errors::Fail(errors::Wrap("update memory", st.error()));
  }
  if (auto st = tx->Commit(ctx); !st) return errors::Fail(errors::Wrap("update memory", st.error()));
  return {};
}

// The state is read inside the transaction so that, where the dialect locks the row, a second
// deletion waits, finds the memory deleted and leaves no second version. An unknown id gives
// ErrNotFound, while deleting again succeeds and changes nothing.
Status MemoryRepoBase::SoftDelete(const ctx::Context& ctx, std::string_view id, std::string_view agent_name) {
  if (auto st = ensureVersionsTable(ctx); !st) return errors::Fail(errors::Wrap("soft delete", st.error()));
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("soft delete begin tx", tx.error()));
  auto row = tx->QueryRow(ctx, lock_state_, {id});
  if (!row) {
    if (errors::Is(row.error(), sql::ErrNoRows)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap("soft delete lock row", row.error()));
  }
  // Already deleted: nothing to change, and updated_at keeps the first
  // deletion's time. The transaction rolls back as it goes out of scope.
  if (row->Text(0) == domain::kStateDeleted) return {};
  if (auto r = tx->Exec(ctx, soft_delete_, {id}); !r) {
    return errors::Fail(errors::Wrap("soft delete update", r.error()));
  }
  if (auto st = recordVersion(ctx, *tx, id, domain::kEventDeleted, agent_name); !st) {
    return errors::Fail(errors::Wrap("soft delete", st.error()));
  }
  return tx->Commit(ctx);
}

// The successor's row should be in the table beforehand, since the version takes its agent from
// there. A memory that is not active gives ErrNotFound, and no version is written for it.
Status MemoryRepoBase::ArchiveMemory(const ctx::Context& ctx, std::string_view id, std::string_view superseded_by) {
  if (auto st = ensureVersionsTable(ctx); !st) return errors::Fail(st.error());
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(tx.error());
  if (auto st = AffectedOne(tx->Exec(ctx, archive_, {superseded_by, id})); !st) return st;
  if (auto r = tx->Exec(ctx, version_superseded_, {superseded_by, id}); !r) {
    return errors::Fail(errors::Wrap("record version", r.error()));
  }
  return tx->Commit(ctx);
}

// One transaction covers both memories, so a failed insert also brings the old one back to active.
// superseded_by is bound as passed and not compared with new_mem.ID, so the caller has to keep
// them equal for the history to link the two. The insert must come before the superseded version,
// whose statement looks up the successor's agent in the table.
Status MemoryRepoBase::ArchiveAndCreate(const ctx::Context& ctx, std::string_view archive_id,
                                        std::string_view superseded_by, const Memory& new_mem) {
  if (auto st = ensureVersionsTable(ctx); !st) return errors::Fail(errors::Wrap("begin tx", st.error()));
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("begin tx", tx.error()));
  // Archiving goes first: if the old memory is no longer active, ErrNotFound ends the call before
  // a successor is inserted.
  auto archived = tx->Exec(ctx, archive_, {superseded_by, archive_id});
  if (!archived) return errors::Fail(errors::Wrap("archive old memory", archived.error()));
  if (*archived == 0) return errors::Fail(ErrNotFound);
  const auto args = insertArgs(new_mem);
  if (auto r = tx->Exec(ctx, insert_, args); !r) return errors::Fail(errors::Wrap("create new memory", r.error()));
  // The old memory's last version first: newest first, the successor's
  // creation then leads the history of both.
  if (auto r = tx->Exec(ctx, version_superseded_, {superseded_by, archive_id}); !r) {
    return errors::Fail(errors::Wrap("record version", r.error()));
  }
  const Memory* created[] = {&new_mem};
  if (auto st = recordCreated(ctx, *tx, created); !st) return errors::Fail(st.error());
  return tx->Commit(ctx);
}

// Works on active memories only and gives ErrNotFound for others, whatever the target state. The
// caller names no agent, so an empty one is passed on to the version.
Status MemoryRepoBase::SetState(const ctx::Context& ctx, std::string_view id, std::string_view state) {
  if (auto st = ensureVersionsTable(ctx); !st) return errors::Fail(st.error());
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(tx.error());
  if (auto st = AffectedOne(tx->Exec(ctx, set_state_, {state, id})); !st) return st;
  // Only an active memory changes state here; one set active again is
  // unchanged and leaves no version.
  if (state != domain::kStateActive) {
    if (auto st = recordVersion(ctx, *tx, id, EventOfState(state), ""); !st) return errors::Fail(st.error());
  }
  return tx->Commit(ctx);
}

// One transaction spans all the chunks: 1,200 memories go out as 500, 500 and 200, and a failure
// in the last chunk discards the first two as well. Each chunk's versions are written right after
// its inserts. Null entries are refused before anything is sent, as the loop below dereferences
// each pointer.
Status MemoryRepoBase::BulkCreate(const ctx::Context& ctx, const std::vector<const Memory*>& memories) {
  for (std::size_t i = 0; i < memories.size(); ++i) {
    if (memories[i] == nullptr) return errors::Fail("bulk insert memory #" + std::to_string(i) + ": no memory given");
  }
  if (auto st = ensureVersionsTable(ctx); !st) return errors::Fail(errors::Wrap("begin tx", st.error()));
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("begin tx", tx.error()));
  std::vector<std::vector<sql::Value>> lists;
  for (std::size_t start = 0; start < memories.size(); start += kBulkChunk) {
    const std::size_t end = std::min(memories.size(), start + kBulkChunk);
    lists.clear();
    lists.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) lists.push_back(insertArgs(*memories[i]));
    auto done = tx->ExecBatch(ctx, insert_, lists);
    if (done) {
      const std::span<const Memory* const> chunk(memories.data() + start, end - start);
      if (auto st = recordCreated(ctx, *tx, chunk); !st) return errors::Fail(errors::Wrap("bulk insert", st.error()));
      continue;
    }
    const errors::Error& err = done.error();
    const auto* where = err.As<sql::BatchFailure>();
    // The database's own error, without the batch's numbering.
    const errors::Error& cause = where != nullptr && err.Cause() != nullptr ? *err.Cause() : err;
    // A failure to prepare concerns the statement and not one memory, so with this option set it
    // is reported without a memory's id.
    if (where != nullptr && where->preparing && options_.report_prepare_failure) {
      return errors::Fail(errors::Wrap("prepare", cause));
    }
    // The index counts within the chunk: start 500 and index 7 mean memories[507]. The clamp keeps
    // it inside the chunk, and an error without an index falls back to the chunk's first memory.
    const std::size_t failed = start + (where != nullptr ? std::min(where->index, end - start - 1) : 0);
    const std::string context = "bulk insert memory " + memories[failed]->ID;
    if (options_.is_duplicate_key(cause)) return errors::Fail(errors::Wrap(context, domain::ErrDuplicateKey));
    return errors::Fail(errors::Wrap(context, cause));
  }
  return tx->Commit(ctx);
}

Result<MemoryRepo::Page> MemoryRepoBase::List(const ctx::Context& ctx, const domain::MemoryFilter& f) {
  // The count and the page share this clause and its values, so the total covers all matches and
  // not just the page. They run as two statements outside a transaction, so a write in between can
  // make the total and the rows disagree.
  const FilterConds where = buildWhere(dialect(), f);
  const std::string clause = where.Joined();
  auto count = db_->QueryRow(ctx, "SELECT COUNT(*) FROM memories WHERE " + clause, where.args);
  if (!count) return errors::Fail(errors::Wrap("count memories", count.error()));
  Page page;
  page.total = count->Int(0);

  std::vector<sql::Value> args = where.args;
  // Both numbers are worked out before the values are appended: with two filter values, LIMIT
  // takes the third placeholder and OFFSET the fourth. The values then have to follow in that
  // order.
  const std::string limit = Placeholder(dialect(), args.size() + 1);
  const std::string offset = Placeholder(dialect(), args.size() + 2);
  args.emplace_back(listPageSize(f.Limit));
  args.emplace_back(listOffset(f.Offset));
  auto memories = queryMemories(ctx, "list memories",
                                SelectMemories("WHERE " + clause + " ORDER BY updated_at DESC LIMIT " + limit +
                                               " OFFSET " + offset),
                                args, ScoreColumn::kNone);
  if (!memories) return errors::Fail(memories.error());
  page.memories = std::move(*memories);
  return page;
}

// Pages by key: the caller passes the last id of one page to get the next, and an empty after_id
// starts at the beginning. Rows added or removed before that id do not shift later pages, as they
// would with an offset. The id condition can simply be joined with AND because buildWhere always
// yields at least one condition. A limit below 1 becomes 1.
Result<std::vector<Memory>> MemoryRepoBase::ListAfterID(const ctx::Context& ctx, const domain::MemoryFilter& f,
                                                        std::string_view after_id, std::int64_t limit) {
  const std::string columns(kMemoryColumns);
  FilterConds where = buildWhere(dialect(), f);
  std::string clause = where.Joined();
  if (!after_id.empty()) {
    clause += " AND id > " + where.Next(dialect());
    where.args.emplace_back(after_id);
  }
  const std::string limitPh = where.Next(dialect());
  where.args.emplace_back(limit < 1 ? std::int64_t{1} : limit);
  return queryMemories(ctx, "list memories by id",
                       "SELECT " + columns + " FROM memories WHERE " + clause + " ORDER BY id LIMIT " + limitPh,
                       where.args, ScoreColumn::kNone);
}

Result<std::int64_t> MemoryRepoBase::Count(const ctx::Context& ctx) {
  auto row = db_->QueryRow(ctx, count_active_);
  if (!row) return errors::Fail(errors::Wrap("count memories", row.error()));
  return row->Int(0);
}

Result<std::vector<Memory>> MemoryRepoBase::ListBootstrap(const ctx::Context& ctx, std::int64_t limit) {
  const sql::Value args[] = {bootstrapLimit(limit)};
  return queryMemories(ctx, "list bootstrap", bootstrap_, args, ScoreColumn::kNone);
}

// The caller passes the last id it saw, so a memory whose embedding keeps failing is left behind
// and does not block the ones after it. Starting over with an empty after_id brings it up again.
Result<std::vector<MemoryText>> MemoryRepoBase::ListWithoutEmbedding(const ctx::Context& ctx,
                                                                     std::string_view after_id, std::int64_t limit) {
  const sql::Value args[] = {after_id, limit < 1 ? std::int64_t{1} : limit};
  auto rows = db_->Query(ctx, list_unembedded_, args);
  if (!rows) return errors::Fail(errors::Wrap("list memories without embedding", rows.error()));
  std::vector<MemoryText> out;
  for (;;) {
    auto next = rows->Next();
    if (!next) return errors::Fail(errors::Wrap("list memories without embedding", next.error()));
    if (!*next) break;
    const sql::Row row = rows->Current();
    out.push_back({row.Text(0), row.Text(1)});
  }
  if (auto st = rows->Close(); !st) return errors::Fail(errors::Wrap("list memories without embedding", st.error()));
  return out;
}

Result<std::int64_t> MemoryRepoBase::CountWithoutEmbedding(const ctx::Context& ctx) {
  auto row = db_->QueryRow(ctx, count_unembedded_);
  if (!row) return errors::Fail(errors::Wrap("count memories without embedding", row.error()));
  return row->Int(0);
}

// Fills in missing vectors and returns how many were written. The statement touches only rows
// whose embedding is NULL, so a vector stored in the meantime is kept: three entries, one of them
// filled already, give 2. A failure on one entry rolls back the batch, and empty vectors are
// refused before the transaction starts.
Result<std::int64_t> MemoryRepoBase::SetEmbeddings(const ctx::Context& ctx, std::span<const MemoryEmbedding> batch) {
  if (options_.embedding_generated) {
    return errors::Fail("set embeddings: the database computes the embedding column");
  }
  if (batch.empty()) return std::int64_t{0};
  std::vector<std::vector<sql::Value>> lists;
  lists.reserve(batch.size());
  for (const MemoryEmbedding& e : batch) {
    if (e.embedding.empty()) return errors::Fail("set embeddings: memory " + e.id + " has an empty embedding");
    lists.push_back({vectorParam(e.embedding), sql::Value(e.id)});
  }
  auto tx = db_->Begin(ctx);
  if (!tx) return errors::Fail(errors::Wrap("set embeddings: begin tx", tx.error()));
  auto changed = tx->ExecBatch(ctx, set_embedding_, lists);
  if (!changed) return errors::Fail(errors::Wrap("set embeddings", changed.error()));
  if (auto st = tx->Commit(ctx); !st) return errors::Fail(errors::Wrap("set embeddings: commit", st.error()));
  std::int64_t written = 0;
  for (const std::int64_t n : *changed) written += n;
  return written;
}

// The memories of one history and the times of their rows: what ordering
// the history needs, without the texts.
struct MemoryRepoBase::HistoryChain {
  std::vector<std::string> members;                       // in the order the walk met them
  // Has one entry for each id in members, added in the same step. std::less<> lets historyChain
  // look up a string_view without building a string.
  std::map<std::string, timeutil::Time, std::less<>> updatedAt;
  bool cut = false;                                       // the walk stopped at its bound
};

namespace {

// Ids per statement of a history: far below any server's placeholder limit
// (65,535), and few statements for a wide chain, whose successor column
// has no index to look up by.
constexpr std::size_t kHistoryBatch = 4000;
// Memories one reading of a history follows; a chain longer than that is
// answered as truncated.
constexpr std::size_t kMaxChainWalk = 100'000;

// Runs query once per slice of at most kHistoryBatch ids (each slice given
// `times` times in a row as the statement's arguments) and hands every
// row to take.
Status forEachSlice(sql::Database& db, const ctx::Context& ctx, Dialect dialect, std::span<const sql::Value> ids,
                    int times, const std::function<std::string(std::string_view marks)>& query,
                    const std::function<Status(const std::vector<sql::Value>&)>& take) {
  // 9,000 ids make slices of 4,000, 4,000 and 1,000, and an empty list runs no query at all. A row
  // that matches through two slices is handed over twice, so take has to cope with repeats and
  // must not count on any order.
  for (std::size_t start = 0; start < ids.size(); start += kHistoryBatch) {
    const auto slice = ids.subspan(start, std::min(kHistoryBatch, ids.size() - start));
    std::vector<sql::Value> args;
    args.reserve(slice.size() * static_cast<std::size_t>(times));
    // The slice is repeated whole, to fit a statement with several IN lists: ids a and b with
    // times 2 give the values a, b, a, b.
    for (int pass = 0; pass < times; ++pass) args.insert(args.end(), slice.begin(), slice.end());
    auto rows = db.Query(ctx, Rebind(dialect, query(Marks(slice.size()))), args);
    if (!rows) return errors::Fail(rows.error());
    for (;;) {
      auto next = rows->Next();
      if (!next) return errors::Fail(next.error());
      if (!*next) break;
      if (auto st = take(rows->CurrentValues()); !st) {
        (void)rows->Close();
        return st;
      }
    }
    if (auto st = rows->Close(); !st) return st;
  }
  return {};
}

}  // namespace

// Follows superseded_by in both directions. Take A replaced by B and B by C, asked for B: the
// first round reads A and B and learns of C, the second reads all three, finds no new id, and the
// walk ends.
Result<MemoryRepoBase::HistoryChain> MemoryRepoBase::historyChain(const ctx::Context& ctx, std::string_view id) const {
  // Breadth first from the memory: each round reads the ids of the
  // frontier's memories (whose superseded_by names their successors) and
  // of those they replaced, until no new id turns up.
  HistoryChain chain;
  std::set<std::string, std::less<>> seen{std::string(id)};
  std::vector<std::string> frontier{std::string(id)};
  while (!frontier.empty()) {
    // Checked between rounds, so seen can pass the bound by as much as one round brings in. What
    // was read so far is kept, and the chain is marked as cut instead of failing.
    if (seen.size() > kMaxChainWalk) {
      chain.cut = true;
      break;
    }
    std::vector<std::string> next;
    const auto visit = [&](const std::string& other) {
      // seen admits an id once, which ends the walk even when memories name each other in a
      // circle. An empty successor means the memory was not replaced.
      if (!other.empty() && seen.insert(other).second) next.push_back(other);
    };
    const std::vector<sql::Value> frontierArgs(frontier.begin(), frontier.end());
    auto st = forEachSlice(
        *db_, ctx, dialect(), frontierArgs, 2,
        [](std::string_view marks) {
          return "SELECT id, superseded_by, updated_at FROM memories WHERE id IN (" + std::string(marks) +
                 ") OR superseded_by IN (" + std::string(marks) + ")";
        },
        [&](const std::vector<sql::Value>& row) -> Status {
          if (row.size() != 3) return errors::Fail("expected 3 columns, got " + std::to_string(row.size()));
          std::string memberID, successor;
          timeutil::Time updated;
          for (auto read : {readText(row[0], "id", false, memberID),
                            readText(row[1], "superseded_by", true, successor), readTime(row[2], "updated_at", updated)}) {
            if (!read) return read;
          }
          visit(memberID);
          visit(successor);
          // The same row can turn up again, by its own id and through its successor's, so only the
          // first reading is listed. A successor that has no row never gets here, though its id
          // was visited.
          if (chain.updatedAt.emplace(memberID, updated).second) chain.members.push_back(memberID);
          return {};
        });
    if (!st) return errors::Fail(errors::Wrap("read memory chain", st.error()));
    frontier = std::move(next);
  }
  // The first round always runs, so a missing entry means the memory itself has no row, even if
  // others still name it as their successor.
  if (!chain.updatedAt.contains(id)) return errors::Fail(ErrNotFound);
  return chain;
}

// Works in three steps: collect the chain's ids, sort the positions of all its versions, then load
// one page in full. Each request repeats the first two steps, so nothing is kept between pages
// except the cursor the caller brings back. A cursor that does not decode is refused before the
// database is asked.
Result<domain::HistoryPage> MemoryRepoBase::PagedHistory(const ctx::Context& ctx, std::string_view id,
                                                         std::size_t limit, std::string_view cursor) {
  std::optional<HistoryPosition> after;
  if (!cursor.empty()) {
    after = DecodeHistoryCursor(cursor);
    if (!after) return errors::Fail(domain::NewValidationError("cursor", "not a cursor this history gave"));
  }
  if (auto st = ensureVersionsTable(ctx); !st) return errors::Fail(errors::Wrap("memory history", st.error()));
  auto chain = historyChain(ctx, id);
  if (!chain) {
    if (errors::Is(chain.error(), ErrNotFound)) return errors::Fail(ErrNotFound);
    return errors::Fail(errors::Wrap("memory history", chain.error()));
  }

  // The whole history's order is settled on positions alone; only the
  // page's versions are then read whole.
  std::vector<HistoryPosition> positions;
  std::set<std::string, std::less<>> recorded;
  const std::vector<sql::Value> memberArgs(chain->members.begin(), chain->members.end());
  auto st = forEachSlice(
      *db_, ctx, dialect(), memberArgs, 1,
      [](std::string_view marks) {
        return "SELECT memory_id, seq, changed_at FROM memory_versions WHERE memory_id IN (" + std::string(marks) + ")";
      },
      [&](const std::vector<sql::Value>& row) -> Status {
        if (row.size() != 3) return errors::Fail("expected 3 columns, got " + std::to_string(row.size()));
        HistoryPosition p;
        for (auto read : {readText(row[0], "memory_id", false, p.memoryID), readInt(row[1], "seq", p.seq),
                          readTime(row[2], "changed_at", p.changedAt)}) {
          if (!read) return read;
        }
        recorded.insert(p.memoryID);
        positions.push_back(std::move(p));
        return {};
      });
  if (!st) return errors::Fail(errors::Wrap("memory history", st.error()));
  // A memory written before versions were kept shows its row as its one
  // version, after the recorded ones of the same instant.
  for (const auto& [memberID, updated] : chain->updatedAt) {
    // Seq 0 marks a position that stands for the memories row and not for a recorded version; the
    // loading below branches on it.
    if (!recorded.contains(memberID)) positions.push_back({updated, 0, memberID});
  }
  std::ranges::sort(positions, [](const HistoryPosition& a, const HistoryPosition& b) { return Before(a, b); });

  auto first = positions.begin();
  // Finds the first position strictly after the cursor, using the order of the sort above. With P1
  // to P5 and a limit of 2, the first page ends at P2 and the next starts at P3. The cursor's own
  // entry need not exist any more, and newer versions sort ahead of it, so they do not shift the
  // pages still to come.
  if (after) first = std::ranges::upper_bound(positions, *after, [](const HistoryPosition& a, const HistoryPosition& b) {
    return Before(a, b);
  });
  const std::size_t left = static_cast<std::size_t>(positions.end() - first);
  const std::size_t taken = std::min(left, limit);
  const std::span<const HistoryPosition> page(first, first + static_cast<std::ptrdiff_t>(taken));

  std::vector<sql::Value> seqs, rowIDs;
  for (const HistoryPosition& p : page) {
    // Recorded versions are numbered from 1 up by the database, so the test splits the page
    // cleanly between the two tables.
    if (p.seq > 0) {
      seqs.emplace_back(p.seq);
    } else {
      rowIDs.emplace_back(p.memoryID);
    }
  }
  // Keyed by seq because IN promises no order for its rows; the loop over the page restores it by
  // looking up each position.
  std::map<std::int64_t, domain::MemoryVersion> bySeq;
  st = forEachSlice(
      *db_, ctx, dialect(), seqs, 1,
      [](std::string_view marks) {
        return "SELECT memory_id, version, event, content, tags, metadata, memory_type, agent, superseded_by, "
               "changed_at, seq FROM memory_versions WHERE seq IN (" + std::string(marks) + ")";
      },
      [&](const std::vector<sql::Value>& row) -> Status {
        if (row.size() != 11) return errors::Fail("expected 11 columns, got " + std::to_string(row.size()));
        std::int64_t seq = 0;
        if (auto read = readInt(row[10], "seq", seq); !read) return read;
        // seq is selected last so that cutting it off leaves just the ten columns ScanVersion
        // expects.
        auto v = ScanVersion(std::vector<sql::Value>(row.begin(), row.end() - 1));
        if (!v) return errors::Fail(errors::Wrap("scan memory version", v.error()));
        bySeq.emplace(seq, std::move(*v));
        return {};
      });
  if (!st) return errors::Fail(errors::Wrap("memory history", st.error()));
  // The rows standing in for versions are read afresh here, so they show the memory as it is now,
  // placed where its earlier updated_at put it.
  std::map<std::string, domain::MemoryVersion, std::less<>> byRow;
  for (std::size_t start = 0; start < rowIDs.size(); start += kHistoryBatch) {
    const std::size_t n = std::min(kHistoryBatch, rowIDs.size() - start);
    const std::span<const sql::Value> args(rowIDs.data() + start, n);
    auto rows = queryMemories(ctx, "read memory chain",
                              Rebind(dialect(), "SELECT " + std::string(kMemoryColumns) + " FROM memories WHERE id IN (" +
                                                    Marks(n) + ")"),
                              args, ScoreColumn::kNone);
    if (!rows) return errors::Fail(errors::Wrap("memory history", rows.error()));
    for (const Memory& m : *rows) byRow.emplace(m.ID, VersionOfRow(m));
  }

  domain::HistoryPage out;
  out.Versions.reserve(page.size());
  for (const HistoryPosition& p : page) {
    // A row changed or gone since its position was read is left out.
    if (p.seq > 0) {
      if (auto it = bySeq.find(p.seq); it != bySeq.end()) out.Versions.push_back(std::move(it->second));
    } else if (auto it = byRow.find(p.memoryID); it != byRow.end()) {
      out.Versions.push_back(std::move(it->second));
    }
  }
  if (taken < left) {
    out.Truncated = true;
    out.Cursor = EncodeHistoryCursor(page.back());
  }
  // A cut walk makes the answer incomplete even on its last page, so Truncated can be set without
  // a cursor to go on with.
  if (chain->cut) out.Truncated = true;
  return out;
}

// With the largest possible limit every position fits on one page, so there is no cursor to
// follow.
Result<std::vector<domain::MemoryVersion>> MemoryRepoBase::History(const ctx::Context& ctx, std::string_view id) {
  auto page = PagedHistory(ctx, id, std::numeric_limits<std::size_t>::max(), {});
  if (!page) return errors::Fail(page.error());
  return std::move(page->Versions);
}

// The query has to arrive with the dialect's own placeholders, as nothing is rebound here. what
// names the operation when the query itself fails; an error from scanning the rows is returned
// without it.
Result<std::vector<Memory>> MemoryRepoBase::queryMemories(const ctx::Context& ctx, std::string_view what,
                                                          const std::string& query,
                                                          std::span<const sql::Value> args, ScoreColumn score) const {
  auto rows = db_->Query(ctx, query, args);
  if (!rows) return errors::Fail(errors::Wrap(what, rows.error()));
  return scanMemoryRows(*rows, score);
}

}  // namespace ovrin::repository

namespace ovrin::repository {

namespace {

// N of a column type written "vector(N)" in any letter case; none for any
// other type.
std::optional<std::int64_t> vectorTypeWidth(std::string_view type) {
  constexpr std::string_view kPrefix = "vector(";
  // "vector()" has 8 characters, the prefix plus one, so anything that short holds no digit. In
  // "vector(768)" the loops match the prefix and then read 7, 76, 768.
  if (type.size() <= kPrefix.size() + 1 || type.back() != ')') return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(type[i])) != kPrefix[i]) return std::nullopt;
  }
  std::int64_t n = 0;
  for (std::size_t i = kPrefix.size(); i + 1 < type.size(); ++i) {
    const char c = type[i];
    // The bound is tested before the next digit is added, so n stays at or below 10,000,009 and
    // cannot overflow however many digits follow.
    if (c < '0' || c > '9' || n > 1'000'000) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1) return std::nullopt;
  return n;
}

}  // namespace

// An empty result means that no fixed width applies: SQLite, a missing table or column, or a type
// without a number such as plain "vector". A failed query is an error instead, so a caller can
// tell the two apart.
Result<std::optional<std::int64_t>> MemoryRepoBase::EmbeddingWidth(const ctx::Context& ctx) {
  // SQLite keeps embeddings as blobs of any width.
  if (options_.dialect == Dialect::kSQLite) return std::optional<std::int64_t>();
  // to_regclass gives NULL for an unknown table where a cast to regclass would raise an error, so
  // a database without memories ends in the ErrNoRows case below.
  const std::string_view query =
      options_.dialect == Dialect::kPostgres
          ? "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = to_regclass('memories') "
            "AND attname = 'embedding' AND NOT attisdropped"
          : "SELECT COLUMN_TYPE FROM information_schema.columns WHERE table_schema = DATABASE() "
            "AND table_name = 'memories' AND column_name = 'embedding'";
  auto row = db_->QueryRow(ctx, query);
  if (!row) {
    if (errors::Is(row.error(), sql::ErrNoRows)) return std::optional<std::int64_t>();
    return errors::Fail(errors::Wrap("read embedding column width", row.error()));
  }
  return vectorTypeWidth(row->Text(0));
}

}  // namespace ovrin::repository
