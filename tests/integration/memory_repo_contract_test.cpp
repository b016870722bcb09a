// One contract for every memory repository, run against real servers: the
// PostgreSQL one, the Stova one (PostgreSQL with our "embedding" extension in
// the server's place) with client-side and with database-side embeddings, and
// the TiDB one on MariaDB, once as plain MySQL and once with the stored
// functions that stand in for TiDB's vector and full-text functions. Each case
// is written once; the backend's capabilities decide what it can run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/domain/errors.hpp"
#include "internal/domain/types.hpp"
#include "internal/platform/context/context.hpp"
#include "internal/platform/log/log.hpp"
#include "internal/platform/sql/database.hpp"
#include "internal/repository/repository.hpp"
#include "internal/service/tenant_schema.hpp"
#include "tests/support/standins.hpp"
#include "tests/support/temp_database.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::repository {
namespace {

using namespace std::chrono_literals;
using domain::Memory;
using domain::MemoryFilter;
using testing::Server;
using testing::TempDatabase;
using timeutil::Time;

constexpr std::size_t kDims = 1536;  // the client-side vector column's width
constexpr const char* kFTSLine = "FTS search enabled via OVRIN_FTS_ENABLED";
// The log tests compare this with the whole message by equality through LogCapture::Count, so a
// change of a single character in the logged text makes the count 0 and fails the jieba test.
constexpr const char* kJiebaWarning =
    "stova jieba tokenizer not available, falling back to english (cached)";

// Returns one shared background context that lives until the program ends, so the reference may be
// kept and passed on freely. A function-local static is initialised once even when threads race
// for it, which matters because the cancelling thread in the lock test calls this too.
const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// What a backend can do here.
enum Cap : unsigned {
  kFTS = 1 << 0,            // the repository is built with FTS on; FTSSearch runs end to end
  kTiDBFunctions = 1 << 1,  // the TiDB stand-in functions are applied to the database
  kClientVectors = 1 << 2,  // VectorSearch over vectors the service computed
  kAutoVectors = 1 << 3,    // the database embeds content and query texts
  kRefusesAuto = 1 << 4,    // AutoVectorSearch fails with a fixed text
  kEnglishFTS = 1 << 5,     // stop words are dropped from queries
  kFTSLiteral = 1 << 6,     // the search text is written into the statement
  // Marks the two backends whose full-text search looks for a jieba configuration. Together with a
  // non-empty auto_model it also decides whether the log test expects the auto-embedding line at
  // construction.
  kStova = 1 << 7,
};

// One row of the test matrix and the parameter of every suite here. The strings are pointers to
// literals, so Where and GoogleTest can copy a Backend without anyone owning text. A test asks Has
// for a capability instead of comparing names, so a new backend needs a row in kBackends with the
// right bits, not edits in the test bodies.
struct Backend {
  const char* name;
  Server server;
  service::SchemaConfig schema;
  const char* repo_backend;
  // Handed to the repository as it stands. The log test reads an empty string as "no model", so
  // this must point at a string and may not be null.
  const char* auto_model;
  unsigned caps;
  const char* refusal;    // AutoVectorSearch's fixed failure
  // An SQL expression placed in the select list ahead of "WHERE id = ?". Its "?" is therefore the
  // first placeholder of the finished statement, and the query text has to be bound before the id.
  const char* relevance;  // the database's relevance of a row for the query "?"
  // True when any bit of c is set, so pass a single capability. For postgres, Has(kFTS) holds and
  // Has(kAutoVectors) does not.
  [[nodiscard]] bool Has(Cap c) const { return (caps & c) != 0; }
};

// Names the backend in test names and failure messages.
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

// Shared by the three PostgreSQL rows of the matrix. Its "?" passes through Q, which turns it into
// $1.
constexpr const char* kEnglishRank =
    "ts_rank(to_tsvector('english', content), plainto_tsquery('english', ?))";

// Stova here has no 'jieba' configuration unless a test creates it, so it
// searches in English.
// clang-format off
const Backend kBackends[] = {
    {"postgres", Server::kPostgres, {"postgres", "postgres", "", 0, true}, "postgres", "",
     kFTS | kClientVectors | kRefusesAuto | kEnglishFTS,
     "auto vector search not supported with PostgreSQL; use VectorSearch with pre-computed embeddings",
     kEnglishRank},
    {"stova_client", Server::kPostgres, {"stova", "stova", "", 0, true}, "stova", "",
     kFTS | kClientVectors | kRefusesAuto | kEnglishFTS | kStova,
     "auto vector search not enabled: autoModel not configured", kEnglishRank},
    {"stova_auto", Server::kPostgres, {"stova", "stova", "stand-in-model", 1536, true}, "stova",
     "stand-in-model", kFTS | kAutoVectors | kEnglishFTS | kStova, "", kEnglishRank},
    {"mysql", Server::kMySQL, {"tidb", "mysql", "", 0, false}, "tidb", "", 0, "", ""},
    {"tidb_standin", Server::kMySQL, {"tidb", "mysql", "", 0, true}, "tidb", "",
     kFTS | kTiDBFunctions | kClientVectors | kFTSLiteral, "", "fts_match_word(?, content)"},
    {"sqlite", Server::kSQLite, {"sqlite", "", "", 0, true}, "sqlite", "", kFTS | kClientVectors | kRefusesAuto,
     "auto vector search not supported with SQLite; use VectorSearch with pre-computed embeddings",
     "(SELECT -bm25(memories_fts) FROM memories_fts WHERE memories_fts MATCH ? AND memories_fts.rowid = memories.seq)"},
};
// clang-format on

// A 1536-dimension vector with the given components set.
std::vector<float> Vec(std::initializer_list<std::pair<std::size_t, float>> parts) {
  // Components not named stay zero, so Vec({{0, 1.0f}, {1, 0.5f}}) is 1, 0.5 and then 1534 zeros.
  // Indexes are not checked and must stay below kDims; if one is given twice, the last value wins.
  std::vector<float> v(kDims, 0.0f);
  for (const auto& [i, x] : parts) v[i] = x;
  return v;
}

// The smallest memory the tests store: tags, metadata, agent and state keep the values of a
// default Memory. Version 1 is what the history tests later read back as "created v1". In updates
// this Version plays no part, because UpdateOptimistic takes the expected version as its own
// argument.
Memory Mem(std::string id, std::string content) {
  Memory m;
  m.ID = std::move(id);
  m.Content = std::move(content);
  m.MemoryType = "insight";
  m.Version = 1;
  return m;
}

// Keeps the order of the input, so a comparison with a literal list checks ranking or paging as
// well as membership. Use IdSet where the order is not part of the contract.
std::vector<std::string> Ids(const std::vector<Memory>& ms) {
  std::vector<std::string> ids;
  for (const auto& m : ms) ids.push_back(m.ID);
  return ids;
}

// Drops the order, for searches whose ranking among equals is not fixed. In the filter test all
// rows carry the same vector, so the order of a vector search there says nothing.
std::set<std::string> IdSet(const std::vector<Memory>& ms) {
  const auto ids = Ids(ms);
  return {ids.begin(), ids.end()};
}

// "f1 f3" as a set.
std::set<std::string> Words(const char* text) {
  // Splits on white space and ignores order. An empty text gives an empty set, which is how the
  // case tables spell "finds nothing".
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

// JSON text without the blanks between tokens: JSONB gives back its own layout.
std::string Compact(std::string_view json) {
  // Walks the text once and remembers whether it is inside a string: blanks outside go, blanks
  // inside stay. {"k": "a b"} becomes {"k":"a b"}. Key order and the spelling of numbers are left
  // as they come, so two texts compare equal only if they already agree in those.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      // An escape is copied together with the character after it, so an escaped quote does not
      // count as the end of the string. Otherwise the blanks after it would be dropped as if they
      // stood between tokens.
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// Allows just under five minutes either way, since the time comes from the database server's clock
// and is compared with this process's clock. The old times the tests stamp lie years back, so a
// row that was not touched cannot pass as recent.
bool Recent(const Time& t) {
  return std::abs(t.UnixSeconds() - Time::Now().UnixSeconds()) < 300;
}

// Records what reaches the default logger at INFO and up while it lives.
class LogCapture {
 public:
  // Owns its text, because it is read long after the log record it was made from is gone.
  // Attributes keep the order in which they were logged.
  struct Line {
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;
  };

  // The previous default logger is saved by the member initialiser before the new one is installed
  // in the body. The handler is shared with the logger, so a logger copy that outlives this object
  // still writes to a live handler.
  LogCapture() : previous_(log::Default()), handler_(std::make_shared<Handler>()) {
    log::SetDefault(log::Logger(handler_));
  }
  // Puts back the logger found at construction. Nested captures must therefore end in reverse
  // order of their creation, which block scope gives.
  ~LogCapture() { log::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    // Returns a copy made under the lock, so callers can loop over it while other threads go on
    // logging.
    std::lock_guard lock(handler_->mu);
    return handler_->lines;
  }
  std::size_t Count(std::string_view message) const {
    const auto lines = Lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const Line& l) { return l.message == message; }));
  }

 private:
  // Turns each record into a Line and appends it. Records below INFO are refused in Enabled, so
  // debug output does not upset tests that compare the full list of lines.
  struct Handler final : log::Handler {
    [[nodiscard]] bool Enabled(log::Level level) const override {
      return level >= log::Level::kInfo;
    }
    void Handle(const log::Record& r) override {
      // Message, keys and values are copied into strings here, before the lock is taken. The lock
      // then covers just the append.
      Line line{r.level, std::string(r.message), {}};
      for (const auto& a : r.attrs) line.attrs.emplace_back(std::string(a.key), Render(a.value));
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    // Knows the value kinds the tests look at: text in its two forms, and errors, shown by their
    // message. Anything else becomes "?", so a test that needs a number or a bool from an
    // attribute has to extend this first.
    static std::string Render(const log::Value& v) {
      if (const auto* s = std::get_if<std::string_view>(&v.Get())) return std::string(*s);
      if (const auto* s = std::get_if<std::string>(&v.Get())) return *s;
      if (const auto* e = std::get_if<errors::Error>(&v.Get())) return e->Message();
      return "?";
    }
    mutable std::mutex mu;
    std::vector<Line> lines;
  };
  log::Logger previous_;
  std::shared_ptr<Handler> handler_;
};

// Gives each test its own temporary database with the memory schema, and a repository over it.
// Tests may therefore drop tables, add search configurations or disable triggers without a trace
// in the next one. The suites derived from it add nothing but a name of their own to instantiate.
class MemoryRepoContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const Backend& b = GetParam();
    // SQLite needs no server, so it gets an empty DSN and does not ask for a test service.
    if (b.server == Server::kSQLite) {
      temp_ = std::make_unique<TempDatabase>(b.server, "");
    } else {
      OVRIN_REQUIRE_TEST_SERVICE(
          dsn, b.server == Server::kMySQL ? "OVRIN_TEST_MYSQL_DSN" : "OVRIN_TEST_PG_DSN");
      temp_ = std::make_unique<TempDatabase>(b.server, dsn);
    }
    for (const auto& outcome :
         service::RunSchemaSteps(Bg(), *DB(), service::MemorySchemaSteps(b.schema))) {
      // A schema step may fail if it is marked as tolerated; any other failure ends SetUp with the
      // step's name. The message reads result.error(), which is evaluated only when the assertion
      // has failed, when there is an error to read.
      ASSERT_TRUE(outcome.result || outcome.tolerated)
          << outcome.name << ": " << outcome.result.error().Message();
    }
    if (b.Has(kTiDBFunctions)) {
      for (const auto& statement : testing::TiDBStandinStatements()) {
        auto r = DB()->Exec(Bg(), statement);
        ASSERT_TRUE(r) << r.error().Message();
      }
    }
    // Full-text search is switched on by the capability alone, so mysql, which lacks the bit, runs
    // the shared tests with it off.
    repo_ = NewRepo(b.Has(kFTS));
  }

  // Builds a further repository over the same database. Tests use it when they need one without
  // the state that repo_ has gathered, such as a finished jieba probe, or when they want to watch
  // construction itself.
  [[nodiscard]] std::shared_ptr<MemoryRepo> NewRepo(bool fts) const {
    return NewMemoryRepo(GetParam().repo_backend, DB(), GetParam().auto_model, fts);
  }
  [[nodiscard]] const std::shared_ptr<sql::Database>& DB() const { return temp_->DB(); }
  [[nodiscard]] bool Postgres() const { return GetParam().server == Server::kPostgres; }

  // The statement with "?" placeholders numbered for PostgreSQL.
  [[nodiscard]] std::string Q(std::string_view statement) const {
    // PostgreSQL wants $1, $2 and so on, the others take "?" as written. "SET updated_at = ? WHERE
    // id = ?" becomes "SET updated_at = $1 WHERE id = $2". Every question mark is replaced, even
    // one inside a quoted literal, so statements passed here must bind such text as a parameter.
    if (!Postgres()) return std::string(statement);
    std::string out;
    int n = 0;
    for (const char c : statement) {
      if (c == '?') {
        out += "$" + std::to_string(++n);
      } else {
        out += c;
      }
    }
    return out;
  }

  // Reads one row past the repository, so a test can see what its mapping hides, such as NULL
  // against an empty string. The caller gives the text from SELECT up to the columns. A function
  // that returns a value cannot use ASSERT, so a failure is recorded and an empty row returned.
  sql::Row Column(std::string_view select, const std::string& id) const {
    auto row = DB()->QueryRow(Bg(), Q(std::string(select) + " FROM memories WHERE id = ?"), {id});
    EXPECT_TRUE(row) << select << " of " << id << ": " << (row ? "" : row.error().Message());
    return row ? *row : sql::Row();
  }

  // ASSERT leaves only this helper, not the calling test. After a failed insert the test carries
  // on, and its later failures may be mere consequences of this one.
  void Create(const Memory& m) const {
    auto st = repo_->Create(Bg(), m);
    ASSERT_TRUE(st) << m.ID << ": " << st.error().Message();
  }

  // The memory as the repository reads it, in whatever state.
  Memory Stored(const std::string& id) const {
    // Goes through List with state "all", because GetByID reports archived and deleted memories as
    // not found. It looks at a single page of 200, so the tests that use it must store no more
    // than that.
    MemoryFilter f;
    f.State = "all";
    f.Limit = 200;
    auto page = repo_->List(Bg(), f);
    EXPECT_TRUE(page) << page.error().Message();
    if (page) {
      for (const auto& m : page->memories) {
        if (m.ID == id) return m;
      }
    }
    ADD_FAILURE() << id << " is not stored";
    return {};
  }

  // Sets updated_at directly, the first id newest, one second apart, starting
  // at `newest`. PostgreSQL's trigger would overwrite it, so it is switched off
  // meanwhile; MariaDB takes an explicit value over ON UPDATE.
  void Stamp(const std::vector<std::string>& newest_first,
             Time newest = Time::FromUnix(1577836800)) const {
    // Disabling the trigger changes the table for all sessions, so nothing else may write to
    // memories while the loop runs.
    if (Postgres()) {
      ASSERT_TRUE(DB()->Exec(Bg(), "ALTER TABLE memories DISABLE TRIGGER trg_memories_updated"));
    }
    for (std::size_t i = 0; i < newest_first.size(); ++i) {
      // With the default start, Stamp({"k1", "k2"}) gives k1 1577836800 and k2 1577836799. Whole
      // seconds between neighbours keep the order clear, with no ties to break.
      const Time when = Time::FromUnix(newest.UnixSeconds() - static_cast<std::int64_t>(i));
      auto r = DB()->Exec(Bg(), Q("UPDATE memories SET updated_at = ? WHERE id = ?"),
                          {when, newest_first[i]});
      ASSERT_TRUE(r) << r.error().Message();
      // Exactly one row must change, so a misspelt id fails here and not later as a puzzling
      // order.
      ASSERT_EQ(*r, 1) << newest_first[i];
    }
    if (Postgres()) {
      ASSERT_TRUE(DB()->Exec(Bg(), "ALTER TABLE memories ENABLE TRIGGER trg_memories_updated"));
    }
  }

  // Declared before repo_ and so destroyed after it: the repository lets go of its database handle
  // before the temporary database goes away.
  std::unique_ptr<TempDatabase> temp_;
  std::shared_ptr<MemoryRepo> repo_;
};

// What only some backends can do, each run on those alone (see Cap).
class MemoryRepoVectorSearch : public MemoryRepoContract {};
// Separate from the suite below because some backends belong to neither: mysql and tidb_standin
// carry no bit for embedding in the database, so no promise is tested for them.
class MemoryRepoAutoVectorRefusal : public MemoryRepoContract {};
class MemoryRepoAutoVector : public MemoryRepoContract {};
class MemoryRepoFTS : public MemoryRepoContract {};
class MemoryRepoFTSLiteral : public MemoryRepoContract {};
class MemoryRepoStova : public MemoryRepoContract {};

// Accepts a Status as well as any Result, since it needs just the conversion to bool and error().
// The ASSERT has to come first, because a success has no error to look at. The error is matched
// with errors::Is, so the wording around it is free.
template <class R>
void ExpectNotFound(const R& st, const char* what) {
  ASSERT_FALSE(st) << what << " succeeded";
  EXPECT_TRUE(errors::Is(st.error(), domain::ErrNotFound)) << what << ": " << st.error().Message();
}

// Stores one memory with nearly nothing set and one with nearly everything, then reads both twice:
// as raw columns, to tell NULL from empty, and through the repository, to see what callers get.
TEST_P(MemoryRepoContract, WritesAndReadsByTheMappingRules) {
  Memory bare = Mem("map-bare", "bare memory");
  bare.MemoryType = "";
  // The JSON text null counts as no metadata. The column is expected to hold SQL NULL, and the
  // read gives back empty metadata.
  bare.Metadata.text = "null";
  bare.State = "deleted";                                       // every insert is active
  bare.SupersededBy = "someone";                                // written only by archiving
  bare.CreatedAt = bare.UpdatedAt = Time::FromUnix(978307200);  // the database's clock wins
  // Unlike state and times, the version is taken from the caller: it reads back as 3.
  bare.Version = 3;
  Memory full = Mem("map-full", "full memory");
  full.Source = "importer";
  full.AgentID = "agent-1";
  full.SessionID = "session-1";
  full.UpdatedBy = "agent-2";
  // The order is not alphabetical and one tag holds quotes and a non-ASCII letter. Sorting, wrong
  // escaping or a wrong character set on the way to the column and back would each show in the
  // comparison.
  full.Tags = {"b", "a", "naïve \"quoted\""};
  full.Metadata.text = R"({"k": "a b", "n": [1.50, true, null]})";
  full.Embedding = Vec({{0, 1.0f}, {1, 0.5f}});
  Create(bare);
  Create(full);

  const auto raw = Column(
      "SELECT tags, metadata IS NULL, source IS NULL, agent_id IS NULL, session_id IS NULL, "
      "updated_by IS NULL, superseded_by IS NULL, memory_type, state, embedding IS NULL",
      bare.ID);
  EXPECT_EQ(Compact(raw.Text(0)), "[]");
  for (std::size_t i = 1; i <= 6; ++i)
    EXPECT_TRUE(raw.Bool(i)) << "column " << i << " of the bare row is not NULL";
  EXPECT_EQ(raw.Text(7), "pinned");
  EXPECT_EQ(raw.Text(8), "active");
  // The generated column is filled from content whatever the record carries.
  EXPECT_EQ(raw.Bool(9), !GetParam().Has(kAutoVectors));
  EXPECT_FALSE(Column("SELECT embedding IS NULL", full.ID).Bool(0)) << "the vector is stored";

  auto got_bare = repo_->GetByID(Bg(), bare.ID);
  ASSERT_TRUE(got_bare) << got_bare.error().Message();
  EXPECT_EQ(got_bare->Content, "bare memory");
  EXPECT_EQ(got_bare->MemoryType, "pinned");
  EXPECT_TRUE(got_bare->Tags.empty());
  EXPECT_TRUE(got_bare->Metadata.empty()) << got_bare->Metadata.text;
  // Five checks in one: the joined text is empty only if every field is.
  EXPECT_EQ(got_bare->Source + got_bare->AgentID + got_bare->SessionID + got_bare->UpdatedBy +
                got_bare->SupersededBy,
            "");
  EXPECT_EQ(got_bare->State, "active");
  EXPECT_EQ(got_bare->Version, 3);
  EXPECT_TRUE(Recent(got_bare->CreatedAt)) << timeutil::FormatRFC3339Nano(got_bare->CreatedAt);
  // Both times of a new row come from the same insert and must be equal, not just close.
  EXPECT_EQ(got_bare->CreatedAt, got_bare->UpdatedAt);
  EXPECT_FALSE(got_bare->Score.has_value());

  auto got_full = repo_->GetByID(Bg(), full.ID);
  ASSERT_TRUE(got_full) << got_full.error().Message();
  EXPECT_EQ(got_full->MemoryType, "insight");
  EXPECT_EQ(got_full->Source, "importer");
  EXPECT_EQ(got_full->AgentID, "agent-1");
  EXPECT_EQ(got_full->SessionID, "session-1");
  EXPECT_EQ(got_full->UpdatedBy, "agent-2");
  EXPECT_EQ(got_full->Tags, full.Tags);
  EXPECT_EQ(Compact(got_full->Metadata.text), Compact(full.Metadata.text));

  // No read fills the embedding.
  EXPECT_TRUE(got_full->Embedding.empty());
  MemoryFilter all;
  all.State = "all";
  auto listed = repo_->List(Bg(), all);
  ASSERT_TRUE(listed) << listed.error().Message();
  // An empty query puts no condition on the content, so this lists whatever the filter lets
  // through.
  auto found = repo_->KeywordSearch(Bg(), "", all, 10);
  ASSERT_TRUE(found) << found.error().Message();
  auto boot = repo_->ListBootstrap(Bg(), 10);
  ASSERT_TRUE(boot) << boot.error().Message();
  // The size is checked first, since a read that returned nothing would pass the loop without
  // testing anything.
  for (const auto* ms : {&listed->memories, &*found, &*boot}) {
    EXPECT_EQ(ms->size(), 2u);
    for (const auto& m : *ms) EXPECT_TRUE(m.Embedding.empty()) << m.ID;
  }
}

// Walks each id through its states. GetByID, SetState and ArchiveMemory accept active memories
// alone and answer ErrNotFound for any other state, just as for an unknown id. SoftDelete is wider
// and takes archived ones too.
TEST_P(MemoryRepoContract, StateChangesOnlyFromTheStatesTheyAccept) {
  for (const char* id : {"arch", "gone", "kept", "old"})
    Create(Mem(id, std::string("memory ") + id));
  Memory fresh = Mem("fresh", "replaces old");
  Memory orphan = Mem("orphan", "never stored");

  ExpectNotFound(repo_->GetByID(Bg(), "missing"), "GetByID missing");
  ExpectNotFound(repo_->SoftDelete(Bg(), "missing", "agent"), "SoftDelete missing");
  ExpectNotFound(repo_->SetState(Bg(), "missing", "deleted"), "SetState missing");
  ExpectNotFound(repo_->ArchiveMemory(Bg(), "missing", "x"), "ArchiveMemory missing");

  ASSERT_TRUE(repo_->ArchiveMemory(Bg(), "arch", "successor"));
  ExpectNotFound(repo_->GetByID(Bg(), "arch"), "GetByID archived");
  ExpectNotFound(repo_->ArchiveMemory(Bg(), "arch", "again"), "ArchiveMemory archived");
  // SetState is refused here although SoftDelete succeeds on the same row two steps later; the two
  // ways to delete are not interchangeable.
  ExpectNotFound(repo_->SetState(Bg(), "arch", "deleted"), "SetState archived");
  EXPECT_EQ(Stored("arch").SupersededBy, "successor");
  ASSERT_TRUE(repo_->SoftDelete(Bg(), "arch", "agent"));
  EXPECT_EQ(Stored("arch").State, "deleted") << "soft delete takes archived memories too";

  ASSERT_TRUE(repo_->SetState(Bg(), "gone", "deleted"));
  ExpectNotFound(repo_->GetByID(Bg(), "gone"), "GetByID deleted");
  ExpectNotFound(repo_->SetState(Bg(), "gone", "archived"), "SetState deleted");
  ExpectNotFound(repo_->ArchiveMemory(Bg(), "gone", "x"), "ArchiveMemory deleted");

  // The old memory is already deleted, so the replacement must fail as a whole. The count further
  // down shows that the new row was not left behind by itself.
  ExpectNotFound(repo_->ArchiveAndCreate(Bg(), "gone", orphan.ID, orphan),
                 "ArchiveAndCreate deleted");
  ExpectNotFound(repo_->ArchiveAndCreate(Bg(), "missing", orphan.ID, orphan),
                 "ArchiveAndCreate missing");
  EXPECT_EQ(Column("SELECT COUNT(*)", orphan.ID).Int(0), 0)
      << "the new memory of a refused replacement";

  fresh.State = "archived";  // ignored: inserted as Create inserts
  fresh.Embedding = Vec({{0, 1.0f}});
  ASSERT_TRUE(repo_->ArchiveAndCreate(Bg(), "old", fresh.ID, fresh));
  const Memory old = Stored("old");
  EXPECT_EQ(old.State, "archived");
  EXPECT_EQ(old.SupersededBy, "fresh");
  auto now_fresh = repo_->GetByID(Bg(), "fresh");
  ASSERT_TRUE(now_fresh) << now_fresh.error().Message();
  EXPECT_EQ(now_fresh->Content, "replaces old");
  EXPECT_EQ(now_fresh->State, "active");

  // arch and gone are deleted and old is archived, which leaves kept and fresh.
  auto count = repo_->Count(Bg());
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 2) << "kept and fresh are the only active memories";
}

// Deleting twice is a success, not ErrNotFound, but the second call must write nothing. To make a
// write visible the row is first stamped with an old time: if that time survives, updated_at was
// left alone. The second half runs the same check on an archived memory, where the delete is a
// real change and has to stamp.
TEST_P(MemoryRepoContract, SoftDeleteOfADeletedMemoryChangesNothing) {
  Memory m = Mem("twice", "deleted twice");
  m.UpdatedBy = "writer";
  Create(m);
  ASSERT_TRUE(repo_->SoftDelete(Bg(), m.ID, "deleter"));
  const Time long_ago = Time::FromUnix(1262304000);
  Stamp({m.ID}, long_ago);
  ASSERT_TRUE(repo_->SoftDelete(Bg(), m.ID, "deleter"));
  const auto row = Column("SELECT state, updated_at, updated_by", m.ID);
  EXPECT_EQ(row.Text(0), "deleted");
  EXPECT_EQ(row.Time(1).UnixSeconds(), long_ago.UnixSeconds())
      << "the second delete touched updated_at";
  EXPECT_EQ(row.Text(2), "writer") << "the deleting agent is not recorded";

  Create(Mem("archived", "archived then deleted"));
  ASSERT_TRUE(repo_->ArchiveMemory(Bg(), "archived", "x"));
  Stamp({"archived"}, long_ago);
  ASSERT_TRUE(repo_->SoftDelete(Bg(), "archived", "agent"));
  const auto after = Column("SELECT state, updated_at", "archived");
  EXPECT_EQ(after.Text(0), "deleted");
  EXPECT_TRUE(Recent(after.Time(1))) << "deleting stamps updated_at";
}

// Follows one row through versions 1, 2 and 3. Expected version 0 skips the version check, any
// other value must equal the stored one. The row is deleted beforehand to show that the state
// plays no part and is not revived.
TEST_P(MemoryRepoContract, UpdateOptimisticChecksOnlyTheVersion) {
  Create(Mem("upd", "first"));
  ASSERT_TRUE(repo_->SoftDelete(Bg(), "upd", "agent"));
  Stamp({"upd"}, Time::FromUnix(1262304000));

  Memory change = Mem("upd", "second");
  change.Tags = {"t"};
  change.Metadata.text = R"({"v":2})";
  change.UpdatedBy = "agent-b";
  change.State = "active";  // not written: the state stays
  change.Embedding = Vec({{0, 1.0f}});
  ASSERT_TRUE(repo_->UpdateOptimistic(Bg(), change, 0)) << "expected version 0 updates any state";
  Memory got = Stored("upd");
  EXPECT_EQ(got.Content, "second");
  EXPECT_EQ(got.Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(Compact(got.Metadata.text), R"({"v":2})");
  EXPECT_EQ(got.UpdatedBy, "agent-b");
  EXPECT_EQ(got.State, "deleted");
  EXPECT_EQ(got.Version, 2);
  EXPECT_TRUE(Recent(got.UpdatedAt)) << timeutil::FormatRFC3339Nano(got.UpdatedAt);

  // The row is at version 2 by now, so expecting 1 is refused, and the refused write must leave
  // both content and version as they were.
  Memory stale = change;
  stale.Content = "stale";
  ExpectNotFound(repo_->UpdateOptimistic(Bg(), stale, 1), "UpdateOptimistic with an old version");
  got = Stored("upd");
  EXPECT_EQ(got.Content, "second");
  EXPECT_EQ(got.Version, 2);

  Memory next = change;
  next.Content = "third";
  // Empty values overwrite: metadata "null" and an empty UpdatedBy are written as NULL and do not
  // keep what was stored. The stored vector behaves differently, as the vector search test shows.
  next.Metadata.text = "null";
  next.UpdatedBy = "";
  ASSERT_TRUE(repo_->UpdateOptimistic(Bg(), next, 2));
  got = Stored("upd");
  EXPECT_EQ(got.Content, "third");
  EXPECT_EQ(got.Version, 3);
  EXPECT_TRUE(got.Metadata.empty());
  EXPECT_TRUE(Column("SELECT metadata IS NULL AND updated_by IS NULL", "upd").Bool(0));

  // Version 0 waives the version check, not the existence check: an update does not insert.
  ExpectNotFound(repo_->UpdateOptimistic(Bg(), Mem("missing", "x"), 0), "UpdateOptimistic missing");
}

// One filter and the ids it must select, written as words. search_ids is needed where Query is
// set, because List applies Query while the searches take their text as an argument.
struct FilterCase {
  const char* name;
  std::function<void(MemoryFilter&)> set;
  const char* ids;
  const char* search_ids = nullptr;  // when the searches, which ignore Query, find other memories
};

// Runs each filter through List and then through each search the backend offers, so that one
// operation cannot drift from the others in how it builds its conditions.
TEST_P(MemoryRepoContract, FiltersSelectTheSameMemoriesInEveryOperation) {
  const Backend& b = GetParam();
  // Every content holds "memo" and every memory the same vector, so each
  // search finds exactly what the filter lets through.
  const auto vec = Vec({{3, 1.0f}});
  const auto add = [&](const char* id, const char* type, std::vector<std::string> tags,
                       const char* agent, const char* session, const char* source,
                       const char* content) {
    Memory m = Mem(id, content);
    m.MemoryType = type;
    m.Tags = std::move(tags);
    m.AgentID = agent;
    m.SessionID = session;
    m.Source = source;
    m.Embedding = vec;
    Create(m);
  };
  add("f1", "insight", {"x", "y", "z"}, "a1", "s1", "src1", "coffee beans memo");
  add("f2", "pinned", {"x"}, "a2", "s2", "src2", "green tea memo");
  // Stored without a type, so it becomes "pinned". That is why f3 turns up beside f2 in the cases
  // that list that type.
  add("f3", "", {}, "a1", "", "", "Coffee with milk memo");
  add("f4", "insight", {"x", "y"}, "", "", "", "archived coffee memo");
  add("f5", "insight", {}, "", "", "", "deleted memo");
  add("f6", "fact", {"y"}, "", "s1", "", "fact memo");
  ASSERT_TRUE(repo_->ArchiveMemory(Bg(), "f4", "f1"));
  ASSERT_TRUE(repo_->SoftDelete(Bg(), "f5", "agent"));

  // The type cases pin down a fine difference. With a comma the text is a list: pieces are trimmed
  // and empty ones dropped, so "insight, pinned" and "insight,,pinned" select the same. Without a
  // comma it is compared as it stands, so " insight" with its leading blank matches nothing.
  const FilterCase cases[] = {
      {"no condition: active only", [](MemoryFilter&) {}, "f1 f2 f3 f6"},
      {"state all", [](MemoryFilter& f) { f.State = "all"; }, "f1 f2 f3 f4 f5 f6"},
      {"state archived", [](MemoryFilter& f) { f.State = "archived"; }, "f4"},
      {"state deleted", [](MemoryFilter& f) { f.State = "deleted"; }, "f5"},
      {"unknown state", [](MemoryFilter& f) { f.State = "gone"; }, ""},
      {"one type", [](MemoryFilter& f) { f.MemoryType = "insight"; }, "f1"},
      {"type list with blank", [](MemoryFilter& f) { f.MemoryType = "insight, pinned"; },
       "f1 f2 f3"},
      {"single type with leading blank", [](MemoryFilter& f) { f.MemoryType = " insight"; }, ""},
      {"type list with empty piece", [](MemoryFilter& f) { f.MemoryType = "insight,,pinned"; },
       "f1 f2 f3"},
      {"own type in any state",
       [](MemoryFilter& f) {
         f.MemoryType = "fact";
         f.State = "all";
       },
       "f6"},
      {"one tag", [](MemoryFilter& f) { f.Tags = {"x"}; }, "f1 f2"},
      {"two tags both required",
       [](MemoryFilter& f) {
         f.Tags = {"x", "y"};
       },
       "f1"},
      {"two tags in any state",
       [](MemoryFilter& f) {
         // The tags stand the other way round than in the case before, so their order must not
         // matter. f4 joins f1 because it has both tags and is merely archived.
         f.Tags = {"y", "x"};
         f.State = "all";
       },
       "f1 f4"},
      {"agent", [](MemoryFilter& f) { f.AgentID = "a1"; }, "f1 f3"},
      {"session", [](MemoryFilter& f) { f.SessionID = "s1"; }, "f1 f6"},
      {"source", [](MemoryFilter& f) { f.Source = "src2"; }, "f2"},
      {"all at once",
       [](MemoryFilter& f) {
         // Several of these conditions would let more through if used alone: the types f1 and f6,
         // the agent f1 and f3, the session f1 and f6. f1 meets them all, so the conditions must
         // be joined with AND.
         f.MemoryType = "insight,fact";
         f.AgentID = "a1";
         f.SessionID = "s1";
         f.Source = "src1";
         f.Tags = {"z"};
       },
       "f1"},
      // The pattern match ignores case on every server here: ILIKE on
      // PostgreSQL, the utf8mb4_unicode_ci collation on MariaDB.
      {"query", [](MemoryFilter& f) { f.Query = "coffee"; }, "f1 f3", "f1 f2 f3 f6"},
      {"query in any state",
       [](MemoryFilter& f) {
         f.Query = "COFFEE";
         f.State = "all";
       },
       "f1 f3 f4", "f1 f2 f3 f4 f5 f6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFilter f;
    c.set(f);
    const auto want = Words(c.ids);
    // Falls back to ids when a case names no separate list, which holds for each case without
    // Query.
    const auto want_search = Words(c.search_ids != nullptr ? c.search_ids : c.ids);

    f.Limit = 200;
    auto page = repo_->List(Bg(), f);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(IdSet(page->memories), want);
    EXPECT_EQ(page->total, static_cast<std::int64_t>(want.size()));

    // The empty query argument makes this a pure test of the filter. f.Query may still be set here
    // and must have no effect.
    auto keyword = repo_->KeywordSearch(Bg(), "", f, 100);
    ASSERT_TRUE(keyword) << keyword.error().Message();
    EXPECT_EQ(IdSet(*keyword), want_search) << "KeywordSearch";
    if (b.Has(kFTS)) {
      auto fts = repo_->FTSSearch(Bg(), "memo", f, 100);
      ASSERT_TRUE(fts) << fts.error().Message();
      EXPECT_EQ(IdSet(*fts), want_search) << "FTSSearch";
    }
    if (b.Has(kClientVectors)) {
      auto near = repo_->VectorSearch(Bg(), vec, f, 100);
      ASSERT_TRUE(near) << near.error().Message();
      EXPECT_EQ(IdSet(*near), want_search) << "VectorSearch";
    }
    if (b.Has(kAutoVectors)) {
      auto near = repo_->AutoVectorSearch(Bg(), "memo", f, 100);
      ASSERT_TRUE(near) << near.error().Message();
      EXPECT_EQ(IdSet(*near), want_search) << "AutoVectorSearch";
    }
  }
}

// Stores 120 memories, p000 the newest and p119 the oldest, takes the five newest out of the
// active state and compares whole pages with slices of the id list.
TEST_P(MemoryRepoContract, ListAndBootstrapPageNewestFirst) {
  std::vector<Memory> ms;
  std::vector<std::string> ids;
  for (int i = 0; i < 120; ++i) {
    const std::string n = std::to_string(i);
    // Pads the number to three digits, so 7 gives p007. All ids then have the same length, and
    // reading order matches age order in a failure message.
    const std::string id = "p" + std::string(3 - n.size(), '0') + n;
    ms.push_back(Mem(id, "page memory " + id));
    ids.push_back(id);
  }
  // The pointers are collected only after ms is complete, since a push_back that grows the vector
  // would move the memories and leave earlier pointers dangling.
  std::vector<const Memory*> refs;
  for (const auto& m : ms) refs.push_back(&m);
  ASSERT_TRUE(repo_->BulkCreate(Bg(), refs));
  // The newest five are not active, so a listing that lets them through shows them first.
  for (const char* id : {"p000", "p002", "p004"}) ASSERT_TRUE(repo_->ArchiveMemory(Bg(), id, "x"));
  for (const char* id : {"p001", "p003"}) ASSERT_TRUE(repo_->SoftDelete(Bg(), id, "agent"));
  // Has to follow the archiving and deleting, which stamp updated_at themselves and would
  // otherwise disturb the order.
  Stamp(ids);
  const std::vector<std::string> active(ids.begin() + 5, ids.end());

  auto count = repo_->Count(Bg());
  ASSERT_TRUE(count) << count.error().Message();
  EXPECT_EQ(*count, 115);

  // Both ends are cut to the length of the list, so a case can state the plain page size. From 100
  // with size 50 over 115 ids gives the 15 from p105 to p119, and from 200 gives nothing.
  const auto slice = [&](const std::vector<std::string>& v, std::size_t from, std::size_t n) {
    return std::vector<std::string>(
        v.begin() + static_cast<std::ptrdiff_t>(std::min(from, v.size())),
        v.begin() + static_cast<std::ptrdiff_t>(std::min(from + n, v.size())));
  };
  // limit and offset are what the caller asks for, from and size what List should make of them.
  struct PageCase {
    std::int64_t limit, offset;
    std::size_t from, size;
  };
  // A limit from 1 to 200 is used as given; 0, -1, 201 and 500 all turn into 50, so a limit that
  // is too large is replaced, not capped. A negative offset counts as 0. The total stays at 115
  // even for a page past the end.
  for (const auto& c : {PageCase{0, 0, 0, 50}, PageCase{201, 0, 0, 50}, PageCase{500, 0, 0, 50},
                        PageCase{-1, 0, 0, 50}, PageCase{200, 0, 0, 200}, PageCase{1, 0, 0, 1},
                        PageCase{40, -3, 0, 40}, PageCase{50, 50, 50, 50},
                        PageCase{50, 100, 100, 50}, PageCase{10, 200, 200, 10}}) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " offset " << c.offset);
    MemoryFilter f;
    f.Limit = c.limit;
    f.Offset = c.offset;
    auto page = repo_->List(Bg(), f);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(Ids(page->memories), slice(active, c.from, c.size));
    EXPECT_EQ(page->total, 115);
  }
  MemoryFilter every;
  every.State = "all";
  every.Limit = 200;
  auto all = repo_->List(Bg(), every);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Ids(all->memories), ids);
  EXPECT_EQ(all->total, 120);

  // The bootstrap list has bounds of its own: 1 to 100 is used as given, and 0, -5 and 101 turn
  // into 20.
  for (const auto& [limit, size] :
       {std::pair{0, 20}, {101, 20}, {-5, 20}, {100, 100}, {1, 1}, {30, 30}}) {
    SCOPED_TRACE(::testing::Message() << "bootstrap limit " << limit);
    auto boot = repo_->ListBootstrap(Bg(), limit);
    ASSERT_TRUE(boot) << boot.error().Message();
    EXPECT_EQ(Ids(*boot), slice(active, 0, static_cast<std::size_t>(size)));
  }
}

// Sends batches that fail at different rows and checks after each that the table still holds the
// one original. The error has to name the memory that failed, not the first of the batch.
TEST_P(MemoryRepoContract, BulkCreateStoresAllOrNothing) {
  Create(Mem("dup", "the original"));
  const auto count = [&] {
    auto n = repo_->Count(Bg());
    EXPECT_TRUE(n) << n.error().Message();
    // A failed count gives -1, which matches no expected number, so the comparison fails as well.
    return n.value_or(-1);
  };

  const Memory b1 = Mem("b1", "first"), b2 = Mem("dup", "clash"), b3 = Mem("b3", "third");
  const Memory c1 = Mem("c1", "once"), c1_again = Mem("c1", "twice");
  const Memory too_long = Mem(std::string(40, 'x'), "id wider than the column");
  struct BadBatch {
    const char* name;
    std::vector<const Memory*> batch;
    std::string failing_id;
    bool duplicate;
  };
  // In the first case b1 is acceptable and comes before the clash, so it must be rolled back. In
  // the second the clash is inside the batch, with neither row stored before. The third fails for
  // another reason and must not be reported as a duplicate key.
  for (const auto& c : {BadBatch{"existing id second", {&b1, &b2, &b3}, "dup", true},
                        BadBatch{"same id twice in the batch", {&c1, &c1_again}, "c1", true},
                        BadBatch{"id too long", {&b1, &too_long}, too_long.ID, false}}) {
    SCOPED_TRACE(c.name);
    auto st = repo_->BulkCreate(Bg(), c.batch);
    ASSERT_FALSE(st);
    EXPECT_EQ(errors::Is(st.error(), domain::ErrDuplicateKey), c.duplicate) << st.error().Message();
    if (c.duplicate) {
      EXPECT_EQ(st.error().Message(), "bulk insert memory " + c.failing_id + ": duplicate key");
    } else {
      EXPECT_TRUE(st.error().Message().starts_with("bulk insert memory " + c.failing_id + ": "))
          << st.error().Message();
    }
    EXPECT_EQ(count(), 1) << "nothing of a failed batch is stored";
  }
  EXPECT_EQ(Column("SELECT content", "dup").Text(0), "the original");

  // An empty batch is a success that stores nothing.
  ASSERT_TRUE(repo_->BulkCreate(Bg(), {}));
  EXPECT_EQ(count(), 1);

  Memory d1 = Mem("d1", "bulk one"), d2 = Mem("d2", "bulk two");
  d1.Embedding = Vec({{0, 1.0f}});
  // The state is ignored here as in Create: the count rises to 3 and GetByID finds d2.
  d2.State = "deleted";
  d2.MemoryType = "";
  ASSERT_TRUE(repo_->BulkCreate(Bg(), {&d1, &d2}));
  EXPECT_EQ(count(), 3);
  auto got = repo_->GetByID(Bg(), "d2");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->MemoryType, "pinned");
  EXPECT_EQ(Compact(Column("SELECT tags", "d2").Text(0)), "[]");

  // A single insert translates the duplicate too: an ID given by the caller
  // (an import's) may be taken already.
  auto single = repo_->Create(Bg(), Mem("dup", "again"));
  ASSERT_FALSE(single);
  EXPECT_TRUE(errors::Is(single.error(), domain::ErrDuplicateKey)) << single.error().Message();
  EXPECT_TRUE(single.error().Message().starts_with("create memory: ")) << single.error().Message();

  // An insert the server cannot even prepare: the MySQL protocol prepares it
  // once for the batch and says so; PostgreSQL names the first memory.
  // (A handle of its own: the sessions above keep the statement prepared.)
  ASSERT_TRUE(DB()->Exec(Bg(), "DROP TABLE memories"));
  auto fresh = sql::Database::Open(temp_->Driver(), temp_->DSN());
  auto repo = NewMemoryRepo(GetParam().repo_backend, fresh, GetParam().auto_model, false);
  auto refused = repo->BulkCreate(Bg(), {&b1, &b3});
  (void)fresh->Close();
  ASSERT_FALSE(refused);
  const std::string want = GetParam().server == Server::kMySQL ? "prepare: " : "bulk insert memory b1: ";
  EXPECT_TRUE(refused.error().Message().starts_with(want)) << refused.error().Message();
}

// Checks that the values of several rows land in their own rows, then that one bad row refuses the
// lot. Each row differs in which optional field it sets, so a shift of the bound values by one
// place would show.
TEST_P(MemoryRepoContract, CreateManyInsertsRowsInOneStatementAllOrNothing) {
  Create(Mem("dup", "the original"));
  // Rows as Create stores them, each with its own values in its own place.
  std::vector<Memory> rows = {Mem("m1", "first of many"), Mem("m2", "second of many"), Mem("m3", "third")};
  rows[0].Embedding = Vec({{0, 1.0f}});
  rows[1].Tags = {"a", "b"};
  rows[1].AgentID = "agent-2";
  rows[2].MemoryType = "";
  ASSERT_TRUE(repo_->CreateMany(Bg(), rows));
  for (const auto& want : rows) {
    auto got = repo_->GetByID(Bg(), want.ID);
    ASSERT_TRUE(got) << want.ID << ": " << got.error().Message();
    EXPECT_EQ(got->Content, want.Content);
    EXPECT_EQ(got->Tags, want.Tags);
    EXPECT_EQ(got->AgentID, want.AgentID);
    EXPECT_EQ(got->State, "active");
  }
  // Checked apart from the loop, because the stored type differs from the empty one that was
  // passed in.
  EXPECT_EQ(repo_->GetByID(Bg(), "m3")->MemoryType, "pinned");
  ASSERT_TRUE(repo_->CreateMany(Bg(), {}));

  // One bad row refuses the whole statement.
  const std::vector<Memory> clash = {Mem("n1", "new"), Mem("dup", "clash")};
  auto st = repo_->CreateMany(Bg(), clash);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), domain::ErrDuplicateKey)) << st.error().Message();
  EXPECT_FALSE(repo_->GetByID(Bg(), "n1")) << "nothing of a refused batch is stored";
  // The prefix names the batch and no memory, unlike BulkCreate, whose errors carry the id.
  const std::vector<Memory> wide = {Mem("n2", "new"), Mem(std::string(40, 'x'), "id wider than the column")};
  st = repo_->CreateMany(Bg(), wide);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("create memories: ")) << st.error().Message();
  // The original and m1 to m3 make 4; n1 and n2 went down with their batches.
  auto n = repo_->Count(Bg());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4);
}

// Follows a later filling-in of vectors: count what is missing, page through it, write. Such a
// write is not a change of the memory, so it must leave updated_at and version alone and must not
// replace a vector already there.
TEST_P(MemoryRepoContract, BackfillFillsOnlyMissingEmbeddingsAndKeepsTimeAndVersion) {
  const Backend& b = GetParam();
  // Without an embedding: a memory updated once (version 2), a plain one, a
  // deleted one (any state is filled in) and one without content (nothing
  // to embed). One already has its own vector.
  Create(Mem("bf-1", "updated once"));
  ASSERT_TRUE(repo_->UpdateOptimistic(Bg(), Mem("bf-1", "updated twice"), 1));
  Memory own = Mem("bf-2", "has its own vector");
  own.Embedding = Vec({{5, 1.0f}});
  Create(own);
  Create(Mem("bf-3", "plain"));
  Create(Mem("bf-4", ""));
  Create(Mem("bf-5", "deleted"));
  ASSERT_TRUE(repo_->SoftDelete(Bg(), "bf-5", "agent"));
  const Time long_ago = Time::FromUnix(1262304000);
  Stamp({"bf-1", "bf-2", "bf-3", "bf-4", "bf-5"}, long_ago);

  const repository::MemoryEmbedding batch[] = {
      {"bf-1", Vec({{0, 1.0f}})}, {"bf-2", Vec({{1, 1.0f}})}, {"bf-3", Vec({{2, 1.0f}})}};
  if (b.Has(kAutoVectors)) {
    // The database embeds every memory itself: nothing is missing, and
    // nothing may be written.
    EXPECT_EQ(repo_->CountWithoutEmbedding(Bg()).value_or(-1), 0);
    auto refused = repo_->SetEmbeddings(Bg(), batch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "set embeddings: the database computes the embedding column");
    return;
  }

  const auto ids = [](const Result<std::vector<MemoryText>>& page) {
    std::vector<std::string> out;
    EXPECT_TRUE(page) << page.error().Message();
    if (page) {
      for (const auto& m : *page) out.push_back(m.id + "=" + m.content);
    }
    return out;
  };
  // bf-1, bf-3 and bf-5 are missing one. bf-2 has its own, and bf-4 has no content and is not
  // counted.
  EXPECT_EQ(repo_->CountWithoutEmbedding(Bg()).value_or(-1), 3);
  // Pages run in id order, and each call passes the last id it has seen. From "" with limit 2 come
  // bf-1 and bf-3, after bf-3 comes bf-5, after bf-5 nothing.
  EXPECT_EQ(ids(repo_->ListWithoutEmbedding(Bg(), "", 2)),
            (std::vector<std::string>{"bf-1=updated twice", "bf-3=plain"}));
  EXPECT_EQ(ids(repo_->ListWithoutEmbedding(Bg(), "bf-3", 2)), std::vector<std::string>{"bf-5=deleted"});
  EXPECT_EQ(ids(repo_->ListWithoutEmbedding(Bg(), "bf-5", 2)), std::vector<std::string>{});

  const auto own_before = Column("SELECT embedding", "bf-2").Text(0);
  // Done before the write because the test expects both that SetEmbeddings leaves updated_at alone
  // and that the plain content update at the end still stamps it.
  ASSERT_TRUE(service::ensureEmbeddingWriteTrigger(Bg(), *DB(), b.repo_backend));
  auto written = repo_->SetEmbeddings(Bg(), batch);
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(*written, 2) << "a memory that has an embedding keeps it";
  EXPECT_EQ(Column("SELECT embedding", "bf-2").Text(0), own_before);
  for (const char* id : {"bf-1", "bf-3"}) {
    const auto row = Column("SELECT updated_at, version, embedding IS NOT NULL", id);
    // Stamp gave the list falling times, so bf-1 at index 0 has the start time and bf-3 at index 2
    // has two seconds less.
    EXPECT_EQ(row.Time(0).UnixSeconds(), long_ago.UnixSeconds() - (std::string(id) == "bf-1" ? 0 : 2)) << id;
    // bf-1 went to version 2 by its update at the start, bf-3 is as created. Writing the vector
    // adds to neither.
    EXPECT_EQ(row.Int(1), std::string(id) == "bf-1" ? 2 : 1) << id;
    EXPECT_TRUE(row.Bool(2)) << id;
  }
  // bf-5 was not in the batch and is the one left.
  EXPECT_EQ(repo_->CountWithoutEmbedding(Bg()).value_or(-1), 1);
  if (b.Has(kClientVectors)) {
    auto hits = repo_->VectorSearch(Bg(), Vec({{0, 1.0f}}), MemoryFilter{}, 1);
    ASSERT_TRUE(hits) << hits.error().Message();
    EXPECT_EQ(Ids(*hits), std::vector<std::string>{"bf-1"}) << "the vector written is the one searched";
  }
  // Any other change still stamps the time, also one that does not set it.
  ASSERT_TRUE(DB()->Exec(Bg(), Q("UPDATE memories SET content = 'changed' WHERE id = ?"), {"bf-3"}));
  EXPECT_TRUE(Recent(Column("SELECT updated_at", "bf-3").Time(0)));
}

// "id event vN content agent", newest first, for one history.
std::vector<std::string> Summary(const std::vector<domain::MemoryVersion>& versions) {
  // Puts a version on one line so that whole histories can be compared at once. A version without
  // an agent ends in a blank, as in "h-m1 deleted v1 one ", and the expected texts need that
  // blank.
  std::vector<std::string> out;
  for (const auto& v : versions) {
    out.push_back(v.MemoryID + " " + v.Event + " v" + std::to_string(v.Version) + " " + v.Content + " " + v.Agent);
  }
  return out;
}

// Sets both fields, since a test may look at the creating agent or at the last writer. It takes
// its memory by value, so the caller's own is unchanged.
Memory By(Memory m, const char* agent) {
  m.AgentID = m.UpdatedBy = agent;
  return m;
}

// Checks what each change records and that replaced memories are read as one chain. The version
// number counts content updates: the delete after the update is recorded as v2 again.
TEST_P(MemoryRepoContract, HistoryFollowsEveryChangeAndTheWholeChain) {
  Create(By(Mem("h-a", "first"), "alice"));
  Memory edit = Mem("h-a", "second");
  edit.UpdatedBy = "bob";
  edit.Tags = {"t"};
  ASSERT_TRUE(repo_->UpdateOptimistic(Bg(), edit, 1));
  // carol appears in the history although SoftDelete does not write the deleting agent into the
  // memory's own updated_by.
  ASSERT_TRUE(repo_->SoftDelete(Bg(), "h-a", "carol"));
  auto a = repo_->History(Bg(), "h-a");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(Summary(*a), (std::vector<std::string>{"h-a deleted v2 second carol", "h-a updated v2 second bob",
                                                   "h-a created v1 first alice"}));
  EXPECT_EQ(a->front().Tags, std::vector<std::string>{"t"});
  EXPECT_EQ(a->front().MemoryType, "insight");
  EXPECT_TRUE(Recent(a->front().ChangedAt));

  // o1 is replaced by n1 (reconciliation), n1 by n2 (an import's memory),
  // and the rest of the import stays out of the chain.
  Create(By(Mem("h-o1", "old fact"), "alice"));
  ASSERT_TRUE(repo_->ArchiveAndCreate(Bg(), "h-o1", "h-n1", By(Mem("h-n1", "newer fact"), "bob")));
  const Memory n2 = By(Mem("h-n2", "newest fact"), "carol");
  const Memory other = By(Mem("h-x", "unrelated"), "carol");
  ASSERT_TRUE(repo_->BulkCreate(Bg(), {&n2, &other}));
  // ArchiveMemory takes no agent. The expected entry names carol, who wrote the replacement h-n2,
  // just as the replacement of h-o1 is put down to bob, who wrote h-n1.
  ASSERT_TRUE(repo_->ArchiveMemory(Bg(), "h-n1", "h-n2"));
  const std::vector<std::string> chain = {"h-n1 superseded v1 newer fact carol", "h-n2 created v1 newest fact carol",
                                          "h-n1 created v1 newer fact bob", "h-o1 superseded v1 old fact bob",
                                          "h-o1 created v1 old fact alice"};
  // Any member gives the whole chain, whether it is the oldest, the middle or the newest. h-x came
  // in the same batch as h-n2 but is not linked to it and must not appear.
  for (const char* id : {"h-o1", "h-n1", "h-n2"}) {
    auto h = repo_->History(Bg(), id);
    ASSERT_TRUE(h) << id << ": " << h.error().Message();
    EXPECT_EQ(Summary(*h), chain) << id;
  }
  auto h = repo_->History(Bg(), "h-n1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->front().SupersededBy, "h-n2");

  ASSERT_TRUE(repo_->CreateMany(Bg(), std::vector<Memory>{By(Mem("h-m1", "one"), "dan"), By(Mem("h-m2", "two"), "dan")}));
  // SetState carries no agent, so the entry's agent is empty.
  ASSERT_TRUE(repo_->SetState(Bg(), "h-m1", "deleted"));
  h = repo_->History(Bg(), "h-m1");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(Summary(*h), (std::vector<std::string>{"h-m1 deleted v1 one ", "h-m1 created v1 one dan"}));
  ExpectNotFound(repo_->History(Bg(), "h-missing"), "History missing");
}

// Restore differs from Create in what it trusts the record for: state, version, superseding id and
// times are stored as given. An id already in use is skipped without an error, and the result
// counts the rows really written.
TEST_P(MemoryRepoContract, RestoreKeepsWhatTheExportShowsAndSkipsIdsTaken) {
  Create(Mem("taken", "the tenant's own"));
  const Time created = Time::FromUnix(1600000000), changed = Time::FromUnix(1650000000);
  Memory gone = By(Mem("r-gone", "a deleted one"), "alice");
  gone.State = "deleted";
  gone.Version = 4;
  gone.UpdatedBy = "bob";
  gone.CreatedAt = created;
  gone.UpdatedAt = changed;
  Memory old = By(Mem("r-old", "an archived one"), "alice");
  old.State = "archived";
  old.Version = 2;
  old.SupersededBy = "r-new";
  old.CreatedAt = created;
  old.UpdatedAt = changed;
  Memory fresh = Mem("r-new", "no times given");
  fresh.State = "active";
  fresh.Version = 1;
  fresh.Embedding = Vec({{0, 1.0f}});
  const Memory clash = Mem("taken", "from the export");
  // clash sits in the middle, so skipping it must not stop the memories behind it from being
  // restored.
  const Memory* batch[] = {&gone, &clash, &old, &fresh};

  auto restored = repo_->Restore(Bg(), batch);
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(*restored, 3);
  EXPECT_EQ(Stored("taken").Content, "the tenant's own") << "an id taken is left as it is";

  const Memory g = Stored("r-gone"), o = Stored("r-old"), n = Stored("r-new");
  // Compared as lists of strings so that a failure shows all the values of the row together.
  EXPECT_EQ((std::vector<std::string>{g.State, std::to_string(g.Version), g.UpdatedBy, g.AgentID}),
            (std::vector<std::string>{"deleted", "4", "bob", "alice"}));
  EXPECT_EQ(g.CreatedAt, created);
  EXPECT_EQ(g.UpdatedAt, changed);
  EXPECT_EQ((std::vector<std::string>{o.State, std::to_string(o.Version), o.SupersededBy}),
            (std::vector<std::string>{"archived", "2", "r-new"}));
  EXPECT_TRUE(Recent(n.CreatedAt) && Recent(n.UpdatedAt)) << "no time given: the database's";
  ExpectNotFound(repo_->GetByID(Bg(), "r-gone"), "a restored deleted memory stays deleted");

  // One version each, as restored; the chain reads across the restored rows.
  auto h = repo_->History(Bg(), "r-gone");
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(Summary(*h), std::vector<std::string>{"r-gone deleted v4 a deleted one bob"});
  EXPECT_EQ(h->front().ChangedAt, changed);
  h = repo_->History(Bg(), "r-new");
  ASSERT_TRUE(h) << h.error().Message();
  // Newest first: r-new has no times of its own and gets the current one, while r-old keeps its
  // old time. The link runs through SupersededBy, though r-old comes before r-new in the batch.
  EXPECT_EQ(Summary(*h), (std::vector<std::string>{"r-new created v1 no times given ",
                                                   "r-old superseded v2 an archived one alice"}));

  // The same export again restores nothing and records nothing.
  auto again = repo_->Restore(Bg(), batch);
  // Every id is taken now, so the count is 0, and the history of r-gone must still hold a single
  // entry.
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(repo_->History(Bg(), "r-gone")->size(), 1u);
  ASSERT_TRUE(repo_->Restore(Bg(), {}));

  // A value the table refuses fails the whole batch, naming the memory.
  Memory wide = Mem("r-wide", "type wider than its column");
  wide.MemoryType = std::string(40, 't');
  const Memory ok = Mem("r-ok", "fine");
  const Memory* bad[] = {&ok, &wide};
  auto refused = repo_->Restore(Bg(), bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("restore memory r-wide: ")) << refused.error().Message();
  MemoryFilter all;
  all.State = "all";
  auto page = repo_->List(Bg(), all);
  ASSERT_TRUE(page);
  // The four are taken, r-gone, r-old and r-new. r-ok was acceptable but shared its batch with the
  // wide one.
  EXPECT_EQ(page->total, 4) << "nothing of a refused batch is stored";
}

// One create leaves one row in memory_versions, and after each refused change the count must still
// be 1. Change and version thus have to succeed or fail together.
TEST_P(MemoryRepoContract, AFailedChangeLeavesNoVersion) {
  Create(Mem("f-a", "original"));
  const Memory fresh = Mem("f-new", "never stored");
  const Memory dup = Mem("f-a", "clash");
  struct Case {
    const char* name;
    std::function<Status()> change;
  };
  const Case cases[] = {
      {"Create of an existing id", [&] { return repo_->Create(Bg(), dup); }},
      {"CreateMany with a clash", [&] { return repo_->CreateMany(Bg(), std::vector<Memory>{fresh, dup}); }},
      {"BulkCreate with a clash", [&] { return repo_->BulkCreate(Bg(), {&fresh, &dup}); }},
      {"UpdateOptimistic at a stale version", [&] { return repo_->UpdateOptimistic(Bg(), Mem("f-a", "late"), 7); }},
      {"ArchiveAndCreate of a missing memory", [&] { return repo_->ArchiveAndCreate(Bg(), "f-gone", fresh.ID, fresh); }},
      {"ArchiveMemory of a missing memory", [&] { return repo_->ArchiveMemory(Bg(), "f-gone", "f-a"); }},
      {"SetState of a missing memory", [&] { return repo_->SetState(Bg(), "f-gone", "deleted"); }},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.change()) << c.name;
    auto rows = DB()->QueryRow(Bg(), "SELECT COUNT(*) FROM memory_versions");
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(rows->Int(0), 1) << c.name << " left a version";
  }
  // A backend that computes its embeddings refuses SetEmbeddings, so this step is left out there.
  if (!GetParam().Has(kAutoVectors)) {
    const MemoryEmbedding e{"f-a", Vec({{1, 1.0f}})};
    ASSERT_TRUE(repo_->SetEmbeddings(Bg(), std::span(&e, 1)));
    auto h = repo_->History(Bg(), "f-a");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 1u) << "an embedding written afterwards is no version";
  }

  // A version that cannot be written takes its change with it.
  ASSERT_TRUE(DB()->Exec(Bg(), "DROP TABLE memory_versions"));
  // Expected version 0 would let the update through, so the dropped table is what makes it fail.
  // Reading the old content afterwards proves that the change was rolled back with it.
  EXPECT_FALSE(repo_->UpdateOptimistic(Bg(), Mem("f-a", "changed"), 0));
  EXPECT_EQ(Column("SELECT content", "f-a").Text(0), "original");
  EXPECT_FALSE(repo_->SoftDelete(Bg(), "f-a", "agent"));
  EXPECT_EQ(Column("SELECT state", "f-a").Text(0), "active");
}

TEST_P(MemoryRepoContract, MemoriesFromBeforeVersionsShowTheirRowAndGainTheTable) {
  // A tenant made before versions were kept: no table, memories already there.
  Create(Mem("l-kept", "written long ago"));
  Create(Mem("l-gone", "deleted long ago"));
  ASSERT_TRUE(repo_->SoftDelete(Bg(), "l-gone", "agent"));
  ASSERT_TRUE(DB()->Exec(Bg(), "DROP TABLE memory_versions"));
  ASSERT_TRUE(DB()->Exec(Bg(), Q("UPDATE memories SET updated_by = ? WHERE id = ?"), {"eve", "l-kept"}));

  // A fresh repository is needed. In the test above, repo_ keeps failing its writes once the table
  // is dropped, while the new one here is expected to bring the table back when it writes.
  auto repo = NewRepo(GetParam().Has(kFTS));
  auto kept = repo->History(Bg(), "l-kept");
  ASSERT_TRUE(kept) << kept.error().Message();
  // With no version stored, the history is made up from the row itself: one entry whose event
  // follows the state and whose agent is updated_by, here eve.
  EXPECT_EQ(Summary(*kept), std::vector<std::string>{"l-kept created v1 written long ago eve"});
  auto gone = repo->History(Bg(), "l-gone");
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(Summary(*gone), std::vector<std::string>{"l-gone deleted v1 deleted long ago "});

  ASSERT_TRUE(repo->UpdateOptimistic(Bg(), By(Mem("l-kept", "edited now"), "fay"), 1));
  kept = repo->History(Bg(), "l-kept");
  ASSERT_TRUE(kept);
  // Once a real version exists it replaces the entry made from the row: the list holds v2 alone,
  // with no "created v1" before it.
  EXPECT_EQ(Summary(*kept), std::vector<std::string>{"l-kept updated v2 edited now fay"});
}

// The score is the cosine of the angle to the query, so length does not count. For near, (1, 0.5)
// against (1, 0) gives 1 / sqrt(1.25), about 0.894; for far it is 0.2 / sqrt(1.04), about 0.196. A
// memory without a vector is not returned at all.
TEST_P(MemoryRepoVectorSearch, RanksByCosineNearness) {
  const auto q = Vec({{0, 1.0f}});
  struct Stored {
    const char* id;
    std::vector<float> vec;
    const char* agent;
    double score;
  };
  // Listed in the expected ranking, because the loop below compares found[i] with stored[i] by
  // index.
  const Stored stored[] = {
      {"exact", q, "a", 1.0},
      {"twin", Vec({{0, 1.0f}, {2, 0.1f}}), "b", 1.0 / std::sqrt(1.01)},
      {"near", Vec({{0, 1.0f}, {1, 0.5f}}), "a", 1.0 / std::sqrt(1.25)},
      {"far", Vec({{0, 0.2f}, {1, 1.0f}}), "a", 0.2 / std::sqrt(1.04)},
      {"none", {}, "a", 0},
  };
  for (const auto& s : stored) {
    Memory m = Mem(s.id, std::string("vector ") + s.id);
    m.Embedding = s.vec;
    m.AgentID = s.agent;
    Create(m);
  }

  // An empty query vector is answered with an empty result, not an error.
  auto empty = repo_->VectorSearch(Bg(), {}, {}, 10);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  auto found = repo_->VectorSearch(Bg(), q, {}, 10);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(Ids(*found), (std::vector<std::string>{"exact", "twin", "near", "far"}));
  for (std::size_t i = 0; i < found->size(); ++i) {
    ASSERT_TRUE((*found)[i].Score.has_value()) << stored[i].id;
    EXPECT_NEAR(*(*found)[i].Score, stored[i].score, 1e-5) << stored[i].id;
    EXPECT_TRUE((*found)[i].Embedding.empty());
  }

  MemoryFilter agent_a;
  agent_a.AgentID = "a";
  auto filtered = repo_->VectorSearch(Bg(), q, agent_a, 10);
  ASSERT_TRUE(filtered) << filtered.error().Message();
  EXPECT_EQ(Ids(*filtered), (std::vector<std::string>{"exact", "near", "far"}));
  auto limited = repo_->VectorSearch(Bg(), q, {}, 2);
  ASSERT_TRUE(limited) << limited.error().Message();
  EXPECT_EQ(Ids(*limited), (std::vector<std::string>{"exact", "twin"}));

  // An update without a vector keeps the stored one; one with a vector replaces it.
  Memory far = Mem("far", "vector far, retagged");
  far.Tags = {"retagged"};
  ASSERT_TRUE(repo_->UpdateOptimistic(Bg(), far, 0));
  // The fallbacks -9 (found without a score) and -99 (not found) lie outside what a cosine can be,
  // so neither passes the EXPECT_NEAR checks.
  const auto score_of = [&](const char* id) {
    auto r = repo_->VectorSearch(Bg(), q, {}, 10);
    EXPECT_TRUE(r) << r.error().Message();
    for (const auto& m : r.value_or(std::vector<Memory>{})) {
      if (m.ID == id) return m.Score.value_or(-9);
    }
    return -99.0;
  };
  EXPECT_NEAR(score_of("far"), 0.2 / std::sqrt(1.04), 1e-5);
  // The new vector stands at a right angle to the query, so the score drops from about 0.196 to 0.
  far.Embedding = Vec({{1, 1.0f}});
  ASSERT_TRUE(repo_->UpdateOptimistic(Bg(), far, 0));
  EXPECT_NEAR(score_of("far"), 0.0, 1e-5);
}

// Even the empty text is refused, where a backend that embeds answers it with an empty result. The
// refusal must come before any look at the text.
TEST_P(MemoryRepoAutoVectorRefusal, FailsWhateverTheText) {
  const char* refusal = GetParam().refusal;
  Create(Mem("m", "some words"));
  for (const char* text : {"", "some words"}) {
    auto r = repo_->AutoVectorSearch(Bg(), text, {}, 5);
    ASSERT_FALSE(r) << "text '" << text << "'";
    EXPECT_EQ(r.error().Message(), refusal);
  }
}

// Uses texts with no word in common, so a memory's own content should score 1 and the next best
// clearly less. The scores then show which text the database has embedded.
TEST_P(MemoryRepoAutoVector, EmbedsContentAndQueryInTheDatabase) {
  const auto content = [](int i) {
    return "w" + std::to_string(i) + "a w" + std::to_string(i) + "b";
  };
  for (int i = 0; i < 12; ++i) {
    Memory m = Mem("a" + std::to_string(i), content(i));
    m.Embedding = Vec({{0, 1.0f}});  // ignored: the column is computed from content
    m.AgentID = i % 2 == 0 ? "even" : "odd";
    Create(m);
  }
  const auto search = [&](const std::string& text, const MemoryFilter& f, std::int64_t limit) {
    auto r = repo_->AutoVectorSearch(Bg(), text, f, limit);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(std::vector<Memory>{});
  };
  const auto expect_first = [&](const std::string& text, const char* id) {
    const auto found = search(text, {}, 3);
    ASSERT_FALSE(found.empty()) << text;
    EXPECT_EQ(found[0].ID, id) << text;
    ASSERT_TRUE(found[0].Score.has_value());
    EXPECT_NEAR(*found[0].Score, 1.0, 1e-5) << text;
    if (found.size() > 1) {
      EXPECT_LT(*found[1].Score, 0.9) << "unrelated texts are far apart";
    }
  };

  EXPECT_TRUE(search("", {}, 5).empty());
  expect_first(content(3), "a3");
  // Twelve memories are stored, so a result of 10 is the default limit at work and not the end of
  // the data.
  EXPECT_EQ(search(content(3), {}, 0).size(), 10u) << "limit 0 asks for 10";
  MemoryFilter even;
  even.AgentID = "even";
  // a3 would be the best match but belongs to "odd", so the filter has to hold against the
  // ranking.
  for (const auto& m : search(content(3), even, 20)) EXPECT_NE(m.ID, "a3");

  // The content is unchanged, so after this update the memory must still be found by it with a
  // score of 1.
  Memory retag = Mem("a3", content(3));
  retag.Tags = {"new"};
  ASSERT_TRUE(repo_->UpdateOptimistic(Bg(), retag, 0));
  expect_first(content(3), "a3");

  Memory rewrite = Mem("a3", "zebra yak");
  ASSERT_TRUE(repo_->UpdateOptimistic(Bg(), rewrite, 0));
  expect_first("zebra yak", "a3");
  // a3 may still appear among the first three, as a vector search returns the nearest however far
  // they are, but no longer as a close match.
  for (const auto& m : search(content(3), {}, 3)) {
    if (m.ID == "a3") {
      EXPECT_LT(m.Score.value_or(0), 0.9) << "the embedding follows the new content";
    }
  }
}

// The query is placed inside a LIKE pattern with its wildcards active: "c_t" finds both "cat nap"
// and "cut rope". The order is by time, so the rows are stamped first.
TEST_P(MemoryRepoContract, KeywordSearchMatchesLikePatternsNewestFirst) {
  const char* rows[][2] = {{"k1", "50 apples"},
                           {"k2", "500 pears"},
                           {"k3", "cat nap"},
                           {"k4", "cut rope"},
                           {"k5", "plain dog"}};
  for (const auto& [id, content] : rows) {
    Memory m = Mem(id, content);
    // Sets k5 apart from the rest, so that "dog" under the filter for "main" finds nothing
    // although the word is stored.
    m.AgentID = std::string(id) == "k5" ? "other" : "main";
    Create(m);
  }
  Stamp({"k1", "k2", "k3", "k4", "k5"});
  MemoryFilter mine;
  mine.AgentID = "main";
  struct Case {
    const char* query;
    MemoryFilter f;
    std::int64_t limit;
    std::vector<std::string> ids;
  };
  for (const auto& c : {
           Case{"", {}, 3, {"k1", "k2", "k3"}},
           Case{"", mine, 10, {"k1", "k2", "k3", "k4"}},
           Case{"50%", {}, 10, {"k1", "k2"}},  // "%" is a wildcard: "50" then anything
           Case{"c_t", {}, 10, {"k3", "k4"}},
           // ILIKE on PostgreSQL; on MariaDB LIKE follows the column's
           // utf8mb4_unicode_ci collation, which ignores case too.
           Case{"APPLES", {}, 10, {"k1"}},
           Case{"dog", mine, 10, {}},
           Case{"zzz", {}, 10, {}},
       }) {
    SCOPED_TRACE(c.query);
    auto found = repo_->KeywordSearch(Bg(), c.query, c.f, c.limit);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(Ids(*found), c.ids);
    // There is no relevance in a pattern match, so the score stays unset and is not 0.
    for (const auto& m : *found) EXPECT_FALSE(m.Score.has_value()) << m.ID;
  }
}

// Takes the expected score from the database itself, by running the backend's relevance expression
// on each row found. The test thus checks that the repository passes the value on unchanged and
// sorts by it, without fixing numbers that differ between servers.
TEST_P(MemoryRepoFTS, RanksByTheDatabaseRelevance) {
  const Backend& b = GetParam();
  const char* rows[][3] = {{"t1", "the quick brown fox", "main"},
                           {"t2", "fox fox fox jumps over the lazy dog", "main"},
                           {"t3", "a slow green turtle", "main"},
                           {"t4", "fox in the box", "other"}};
  for (const auto& [id, content, agent] : rows) {
    Memory m = Mem(id, content);
    m.AgentID = agent;
    Create(m);
  }
  const auto search = [&](const char* query, const MemoryFilter& f, std::int64_t limit) {
    auto r = repo_->FTSSearch(Bg(), query, f, limit);
    EXPECT_TRUE(r) << query << ": " << r.error().Message();
    return r.value_or(std::vector<Memory>{});
  };

  const auto found = search("fox", {}, 10);
  ASSERT_EQ(IdSet(found), Words("t1 t2 t4"));
  EXPECT_EQ(found[0].ID, "t2") << "three foxes rank first";
  for (std::size_t i = 0; i < found.size(); ++i) {
    const double relevance =
        DB()->QueryRow(Bg(),
                       Q(std::string("SELECT ") + b.relevance + " FROM memories WHERE id = ?"),
                       {"fox", found[i].ID})
            .value_or(sql::Row())
            .Double(0);
    ASSERT_TRUE(found[i].Score.has_value()) << found[i].ID;
    EXPECT_GT(*found[i].Score, 0) << found[i].ID;
    // The tolerance is one millionth of the value itself, so it fits the different scales of the
    // servers' ranking functions.
    EXPECT_NEAR(*found[i].Score, relevance, 1e-6 * relevance) << found[i].ID;
    if (i > 0) {
      EXPECT_LE(*found[i].Score, *found[i - 1].Score);
    }
  }

  MemoryFilter other;
  other.AgentID = "other";
  EXPECT_EQ(Ids(search("fox", other, 10)), std::vector<std::string>{"t4"});
  EXPECT_EQ(Ids(search("fox", {}, 1)), std::vector<std::string>{"t2"});
  EXPECT_TRUE(search("unicorn", {}, 10).empty());
  EXPECT_TRUE(search("", {}, 10).empty());
  // For backends without this bit the case is left out, since a search that keeps stop words would
  // find rows here.
  if (b.Has(kEnglishFTS)) {
    EXPECT_TRUE(search("the and of over", {}, 10).empty()) << "stop words only";
  }
}

// Here the search text becomes part of the statement, so quotes and backslashes have to be
// escaped. If the text of the OR 1=1 cases ended the literal, the condition would hold for every
// row and all three memories would come back, where an empty set is expected.
TEST_P(MemoryRepoFTSLiteral, SearchTextNeverLeavesItsLiteral) {
  Create(Mem("h1", "it's a back\\slash test"));
  Create(Mem("h2", "plain words here"));
  Create(Mem("h3", "日本語のテキスト"));
  // Word matching: what a query finds is decided by its words alone, however
  // the text around them tries to close the literal.
  struct Case {
    // A std::string and not a C string, because one case holds a zero byte. Its length is given as
    // 11: five letters, the zero, five letters.
    std::string query;
    const char* ids;
  };
  for (const auto& c :
       {Case{"it's", "h1"}, Case{"back\\slash", "h1"}, Case{"test\\", "h1"}, Case{"\\", ""},
        Case{"'", ""}, Case{"\\'", ""}, Case{"''", ""}, Case{"' OR 1=1 -- ", ""},
        Case{"x') OR 1=1 OR ('", ""}, Case{"\\\\' OR 1=1 #", ""},
        Case{"\\' OR fts_match_word('plain', content) > -1 -- ", "h2"},
        Case{std::string("plain\0words", 11), "h2"}, Case{"PLAIN", "h2"}, Case{"日本", "h3"},
        Case{"テキスト'", "h3"}, Case{"%", ""}, Case{"_", ""}}) {
    SCOPED_TRACE(c.query);
    auto found = repo_->FTSSearch(Bg(), c.query, {}, 10);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(IdSet(*found), Words(c.ids));
  }
}

// Runs without the configuration first and then with it, in that order, since it stays in the
// database once created. The repository remembers the outcome of its probe, so two searches log
// the warning once.
TEST_P(MemoryRepoStova, ProbesJiebaOnceAndFallsBackToEnglish) {
  Create(Mem("s1", "the quick brown fox"));
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "with jieba" : "without jieba");
    if (configured) {
      ASSERT_TRUE(DB()->Exec(Bg(), testing::StovaFile("jieba_create.sql")));
    }
    // Stands before the repository, so it sees what construction logs as well as what the first
    // search logs.
    LogCapture logs;
    auto repo = NewRepo(true);  // a fresh repository probes again
    for (int round = 0; round < 2; ++round) {
      auto found = repo->FTSSearch(Bg(), "fox", {}, 10);
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(Ids(*found), std::vector<std::string>{"s1"}) << "round " << round;
      EXPECT_EQ(logs.Count(kJiebaWarning), configured ? 0u : 1u) << "round " << round;
    }
    // Which configuration answered: the 'jieba' stand-in keeps stop words,
    // English drops them.
    auto stop = repo->FTSSearch(Bg(), "the", {}, 10);
    ASSERT_TRUE(stop) << stop.error().Message();
    EXPECT_EQ(stop->size(), configured ? 1u : 0u);
    for (const auto& line : logs.Lines()) {
      // The capture also holds the line logged at construction for full-text search, so other
      // messages are passed over.
      if (line.message != kJiebaWarning) continue;
      EXPECT_EQ(line.level, log::Level::kWarn);
      ASSERT_EQ(line.attrs.size(), 1u);
      EXPECT_EQ(line.attrs[0].first, "error");
      EXPECT_NE(line.attrs[0].second.find("jieba"), std::string::npos) << line.attrs[0].second;
    }
  }
}

// Compares the complete list of lines, so an additional line at INFO or above fails the test too.
// The auto-embedding line comes first, the full-text line second.
TEST_P(MemoryRepoContract, ConstructionLogsAndKeepsTheFTSFlag) {
  const Backend& b = GetParam();
  for (const bool fts : {true, false}) {
    SCOPED_TRACE(fts ? "fts on" : "fts off");
    LogCapture logs;
    const auto repo = NewRepo(fts);
    EXPECT_EQ(repo->FTSAvailable(), fts);
    std::vector<std::string> want;
    if (*b.auto_model != '\0' && b.Has(kStova)) {
      want.emplace_back("stova auto-embedding enabled model=stand-in-model");
    }
    if (fts) want.emplace_back(kFTSLine);
    std::vector<std::string> got;
    for (const auto& line : logs.Lines()) {
      EXPECT_EQ(line.level, log::Level::kInfo) << line.message;
      std::string text = line.message;
      // Writes attributes as " key=value" behind the message, so the expected text is the same
      // whether the model is logged as an attribute or as part of the message.
      for (const auto& [key, value] : line.attrs) text += " " + key + "=" + value;
      got.push_back(text);
    }
    EXPECT_EQ(got, want);
  }
}

// Holds a lock that keeps every other session from reading memories: a
// transaction with an exclusive table lock on PostgreSQL, LOCK TABLES on
// MariaDB (a row lock would not stop a plain read there).
class TableLock {
 public:
  // Opens a handle of its own, so the lock belongs to a session apart from those of the
  // repository. The transaction also matters on MariaDB: LOCK TABLES holds for one session, and
  // the transaction keeps LOCK and UNLOCK on the same connection.
  TableLock(const TempDatabase& temp, bool postgres) : postgres_(postgres) {
    db_ = sql::Database::Open(temp.Driver(), temp.DSN());
    auto tx = db_->Begin(Bg());
    EXPECT_TRUE(tx) << tx.error().Message();
    if (!tx) return;
    tx_ = std::make_unique<sql::Tx>(std::move(*tx));
    auto locked = tx_->Exec(Bg(), postgres ? "LOCK TABLE memories IN ACCESS EXCLUSIVE MODE"
                                           : "LOCK TABLES memories WRITE");
    EXPECT_TRUE(locked) << locked.error().Message();
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  ~TableLock() { Release(); }
  // May be called twice: the first call clears tx_, so the destructor finds nothing left to do.
  // The same check covers a transaction that could not be started.
  void Release() {
    if (!tx_) return;
    // A rollback does not free tables taken with LOCK TABLES, so they are unlocked by name of the
    // command first. On PostgreSQL the lock ends with the transaction.
    if (!postgres_) {
      EXPECT_TRUE(tx_->Exec(Bg(), "UNLOCK TABLES"));
    }
    EXPECT_TRUE(tx_->Rollback(Bg()));
    tx_.reset();
    (void)db_->Close();
  }

 private:
  bool postgres_;
  // Declared before tx_ and so destroyed after it; the transaction does not outlive its database
  // handle.
  std::shared_ptr<sql::Database> db_;
  std::unique_ptr<sql::Tx> tx_;
};

// Blocks each read behind a table lock, cancels it once the server reports it waiting, and checks
// three things: the call fails, it returns within two seconds, and the statement ends on the
// server as well.
TEST_P(MemoryRepoContract, CancelledSearchFailsPromptly) {
  const Backend& b = GetParam();
  if (b.server == Server::kSQLite) {
    GTEST_SKIP() << "SQLite readers wait for no lock; interrupting a running read is the driver's test";
  }
  Create(Mem("c1", "blocked fox"));
  // How many statements of this test's database wait for a lock.
  const std::string waiting = Postgres() ? "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = "
                                           "current_database() AND wait_event_type = 'Lock'"
                                         : "SELECT COUNT(*) FROM information_schema.processlist "
                                           "WHERE db = DATABASE() AND state LIKE 'Waiting%'";

  struct Op {
    const char* name;
    // Reduced to a bool, because the operations return different result types and only success or
    // failure counts here.
    std::function<bool(const ctx::Context&)> run;  // whether it succeeded
  };
  std::vector<Op> ops = {
      {"KeywordSearch",
       [&](const ctx::Context& c) { return repo_->KeywordSearch(c, "fox", {}, 10).has_value(); }},
      {"List", [&](const ctx::Context& c) { return repo_->List(c, {}).has_value(); }},
  };
  if (b.Has(kFTS)) {
    ops.push_back({"FTSSearch", [&](const ctx::Context& c) {
                     return repo_->FTSSearch(c, "fox", {}, 10).has_value();
                   }});
  }
  if (b.Has(kClientVectors)) {
    ops.push_back({"VectorSearch", [&](const ctx::Context& c) {
                     return repo_->VectorSearch(c, Vec({{0, 1.0f}}), {}, 10).has_value();
                   }});
  }

  // Asks through the fixture's own handle and reads the server's activity tables, not memories, so
  // the lock does not stop it.
  const auto waiters = [&] {
    auto row = DB()->QueryRow(Bg(), waiting);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Int(0) : 0;
  };

  // Taken after Create and after SetUp, whose writes to memories would otherwise wait for it.
  TableLock lock(*temp_, Postgres());
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    auto [cctx, cancel] = ctx::WithCancel(Bg());
    std::chrono::steady_clock::time_point cancelled_at{};
    // Needs no atomic: the canceller alone uses it while it runs, and this thread reads it, like
    // cancelled_at, only after join.
    bool blocked = false;
    std::thread canceller([&, cancel = cancel] {
      // Cancel once the statement is seen waiting for the lock (5 s at most).
      for (int i = 0; i < 500 && !blocked; ++i) {
        blocked = waiters() > 0;
        if (!blocked) std::this_thread::sleep_for(10ms);
      }
      // Reached even if no wait was seen. The operation is cancelled in either case, so a
      // statement that did not block fails the check on blocked and does not hang the test.
      cancelled_at = std::chrono::steady_clock::now();
      cancel();
    });
    const bool ok = op.run(cctx);
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_TRUE(blocked) << "the statement never waited for the lock";
    EXPECT_FALSE(ok) << "a cancelled search returned a result";
    EXPECT_LT(returned_at - cancelled_at, 2s);
    // The call may return before the server has acted on the cancellation;
    // the statement must still end there, not wait on until the lock goes.
    bool ended = false;
    // Gives the server about two seconds, 200 tries 10 ms apart. This must be settled before the
    // next operation, whose canceller would take a leftover waiter for its own.
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = waiters() == 0;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "the cancelled statement still waits on the server";
  }
  lock.Release();

  // Each operation must work again through the same repository, so a cancelled statement may not
  // leave behind a connection that later calls cannot use.
  for (const auto& op : ops) EXPECT_TRUE(op.run(Bg())) << op.name << " after the lock is gone";
  auto found = repo_->KeywordSearch(Bg(), "fox", {}, 10);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(Ids(*found), std::vector<std::string>{"c1"});
}

// Copies the matching rows in the order of the matrix. kBackends is defined earlier in the same
// source, so it is initialised before the suites below use it.
std::vector<Backend> Where(Cap cap) {
  std::vector<Backend> out;
  for (const auto& b : kBackends) {
    if (b.Has(cap)) out.push_back(b);
  }
  return out;
}

// GoogleTest uses this as the last part of the test name, so names must be unique in the matrix
// and made of letters, digits and underscores. A hyphen, for instance, would be refused.
std::string BackendName(const ::testing::TestParamInfo<Backend>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Backends, MemoryRepoContract, ::testing::ValuesIn(kBackends), BackendName);
// Gives postgres, stova_client, tidb_standin and sqlite. Setting or clearing a bit in kBackends is
// enough to move a backend in or out of a suite.
INSTANTIATE_TEST_SUITE_P(Backends, MemoryRepoVectorSearch,
                         ::testing::ValuesIn(Where(kClientVectors)), BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, MemoryRepoAutoVectorRefusal,
                         ::testing::ValuesIn(Where(kRefusesAuto)), BackendName);
// stova_auto is the one backend with this bit, so its row in the matrix carries the whole suite.
INSTANTIATE_TEST_SUITE_P(Backends, MemoryRepoAutoVector, ::testing::ValuesIn(Where(kAutoVectors)),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, MemoryRepoFTS, ::testing::ValuesIn(Where(kFTS)), BackendName);
// Runs on tidb_standin alone, the one row that writes the search text into its statement.
INSTANTIATE_TEST_SUITE_P(Backends, MemoryRepoFTSLiteral, ::testing::ValuesIn(Where(kFTSLiteral)),
                         BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, MemoryRepoStova, ::testing::ValuesIn(Where(kStova)),
                         BackendName);

}  // namespace
}  // namespace ovrin::repository
