// The tenant and upload-task repositories against real servers: MariaDB
// for the MySQL dialect, PostgreSQL for its dialect and the Stova claim.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/domain/errors.hpp"
#include "internal/repository/control_plane.hpp"
#include "internal/repository/repository.hpp"
#include "tests/support/temp_database.hpp"
#include "tests/support/test_services.hpp"

namespace ovrin::repository {
namespace {

using namespace std::chrono_literals;
using testing::Server;
using testing::TempDatabase;

const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ControlPlane : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& backend = GetParam();
    if (backend == "sqlite") {
      temp_ = std::make_unique<TempDatabase>(Server::kSQLite, "");
      auto st = ensureSQLiteControlPlaneSchema(Bg(), *temp_->DB());
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE(ensureSQLiteControlPlaneSchema(Bg(), *temp_->DB())) << "the script runs twice";
      tenants_ = NewTenantRepo(backend, temp_->DB());
      tasks_ = NewUploadTaskRepo(backend, temp_->DB());
      return;
    }
    const char* var = backend == "tidb" ? "OVRIN_TEST_MYSQL_DSN" : "OVRIN_TEST_PG_DSN";
    OVRIN_REQUIRE_TEST_SERVICE(dsn, var);
    temp_ = std::make_unique<TempDatabase>(backend == "tidb" ? Server::kMySQL : Server::kPostgres, dsn);
    if (backend == "tidb") {
      ASSERT_TRUE(ensureControlPlaneSchema(Bg(), *temp_->DB()));
    } else {
      const auto script = ReadFile(std::string(OVRIN_SOURCE_DIR) + "/schema/postgres/control_plane.sql");
      ASSERT_FALSE(script.empty());
      auto st = temp_->DB()->ExecScript(Bg(), script);
      ASSERT_TRUE(st) << st.error().Message();
    }
    tenants_ = NewTenantRepo(backend, temp_->DB());
    tasks_ = NewUploadTaskRepo(backend, temp_->DB());
  }

  std::string Rebound(std::string_view q) const {
    if (GetParam() == "sqlite") return Rebind(Dialect::kSQLite, q);
    return Rebind(GetParam() == "tidb" ? Dialect::kMySQL : Dialect::kPostgres, q);
  }

  domain::UploadTask Task(const std::string& id, const std::string& tenant = "t1") {
    domain::UploadTask t;
    t.TaskID = id;
    t.TenantID = tenant;
    t.FileName = id + ".json";
    t.FilePath = "/uploads/" + id;
    t.FileType = "memory";
    t.Status = "pending";
    return t;
  }

  // Moves a row's timestamps to a known point in the past, for ordering.
  void Age(const std::string& task_id, std::chrono::seconds ago) {
    const auto when = timeutil::Time::FromSysTime(std::chrono::system_clock::now() - ago);
    auto r = temp_->DB()->Exec(
        Bg(), Rebound("UPDATE upload_tasks SET created_at = ?, updated_at = ? WHERE task_id = ?"),
        {when, when, task_id});
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::string StatusOf(const std::string& task_id) {
    auto row = temp_->DB()->QueryRow(Bg(), Rebound("SELECT status FROM upload_tasks WHERE task_id = ?"), {task_id});
    return row ? row->Text(0) : row.error().Message();
  }

  std::unique_ptr<TempDatabase> temp_;
  std::shared_ptr<TenantRepo> tenants_;
  std::shared_ptr<UploadTaskRepo> tasks_;
};

TEST_P(ControlPlane, TenantsRoundTripWithNullsAndStatuses) {
  domain::Tenant t;
  t.ID = "11111111-1111-4111-8111-111111111111";
  t.Name = "Space: \"quoted\" 数据";
  t.DBHost = "db.example";
  t.DBPort = 4000;
  t.DBUser = "u";
  t.DBPassword = "p@ss:w/rd?";
  t.DBName = "ovrins";
  t.DBTLS = true;
  t.Provider = "tidb_zero";
  t.Status = "provisioning";
  t.SchemaVersion = 0;
  ASSERT_TRUE(tenants_->Create(Bg(), t));

  auto got = tenants_->GetByID(Bg(), t.ID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, t.Name);
  EXPECT_EQ(got->DBPort, 4000);
  EXPECT_EQ(got->DBPassword, t.DBPassword);
  EXPECT_TRUE(got->DBTLS);
  EXPECT_EQ(got->ClusterID, "");
  EXPECT_FALSE(got->ClaimExpiresAt.has_value());
  EXPECT_FALSE(got->DeletedAt.has_value());
  EXPECT_EQ(got->SchemaVersion, 0);
  EXPECT_LT(std::llabs(got->CreatedAt.UnixSeconds() - timeutil::Time::Now().UnixSeconds()), 120)
      << "created_at is stamped in UTC by the database";

  ASSERT_TRUE(tenants_->UpdateStatus(Bg(), t.ID, "active"));
  ASSERT_TRUE(tenants_->UpdateSchemaVersion(Bg(), t.ID, 1));
  ASSERT_TRUE(tenants_->UpdateStatus(Bg(), "no-such-tenant", "active")) << "no row is not an error";
  got = tenants_->GetByName(Bg(), t.Name);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->SchemaVersion, 1);

  domain::Tenant claimed = t;
  claimed.ID = "22222222-2222-4222-8222-222222222222";
  claimed.Name = "other";
  claimed.DBTLS = false;
  claimed.ClusterID = "c-1";
  claimed.ClaimURL = "https://claim";
  claimed.ClaimExpiresAt = *timeutil::ParseRFC3339("2030-01-02T03:04:05Z");
  ASSERT_TRUE(tenants_->Create(Bg(), claimed));
  got = tenants_->GetByID(Bg(), claimed.ID);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->DBTLS);
  EXPECT_EQ(got->ClusterID, "c-1");
  ASSERT_TRUE(got->ClaimExpiresAt.has_value());
  EXPECT_EQ(timeutil::FormatRFC3339Nano(*got->ClaimExpiresAt), "2030-01-02T03:04:05Z");

  ASSERT_TRUE(tenants_->UpdateStatus(Bg(), claimed.ID, "deleted"));
  auto by_name = tenants_->GetByName(Bg(), "other");
  ASSERT_FALSE(by_name);
  EXPECT_TRUE(errors::Is(by_name.error(), domain::ErrNotFound));
  EXPECT_TRUE(tenants_->GetByID(Bg(), claimed.ID)) << "GetByID finds deleted tenants";

  auto missing = tenants_->GetByID(Bg(), "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), domain::ErrNotFound));

  domain::Tenant same_name = t;
  same_name.ID = "33333333-3333-4333-8333-333333333333";
  auto dup = tenants_->Create(Bg(), same_name);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Message().starts_with("create tenant: ")) << dup.error().Message();
}

TEST_P(ControlPlane, TasksKeepNullsAndListNewestFirst) {
  ASSERT_TRUE(tasks_->Create(Bg(), Task("a")));
  ASSERT_TRUE(tasks_->Create(Bg(), Task("b")));
  auto other = Task("c", "t2");
  other.AgentID = "agent";
  other.SessionID = "s";
  ASSERT_TRUE(tasks_->Create(Bg(), other));
  Age("a", 60s);

  auto row = temp_->DB()->QueryRow(
      Bg(), Rebound("SELECT agent_id IS NULL, session_id IS NULL, error_msg IS NULL FROM upload_tasks WHERE task_id = ?"),
      {"a"});
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Bool(0) && row->Bool(1) && row->Bool(2)) << "empty optional texts are stored as NULL";

  auto listed = tasks_->ListByTenant(Bg(), "t1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].TaskID, "b");
  EXPECT_EQ((*listed)[1].TaskID, "a");
  EXPECT_TRUE(tasks_->ListByTenant(Bg(), "nobody")->empty());

  ASSERT_TRUE(tasks_->UpdateStatus(Bg(), "a", "failed", "line 3: bad JSON"));
  ASSERT_TRUE(tasks_->UpdateTotalChunks(Bg(), "a", 7));
  ASSERT_TRUE(tasks_->UpdateProgress(Bg(), "a", 3));
  auto a = tasks_->GetByID(Bg(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "failed");
  EXPECT_EQ(a->ErrorMsg, "line 3: bad JSON");
  EXPECT_EQ(a->TotalChunks, 7);
  EXPECT_EQ(a->DoneChunks, 3);
  EXPECT_EQ(a->AgentID, "");
  ASSERT_TRUE(tasks_->UpdateStatus(Bg(), "a", "pending", ""));
  row = temp_->DB()->QueryRow(Bg(), Rebound("SELECT error_msg IS NULL FROM upload_tasks WHERE task_id = ?"), {"a"});
  EXPECT_TRUE(row && row->Bool(0)) << "an empty message clears error_msg";

  auto c = tasks_->GetByID(Bg(), "c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AgentID, "agent");
  auto missing = tasks_->GetByID(Bg(), "zz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), domain::ErrNotFound));
}

TEST_P(ControlPlane, FetchPendingClaimsTheOldestAndReturnsThemAsRead) {
  auto none = tasks_->FetchPending(Bg(), 5);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  for (int i = 0; i < 6; ++i) {
    const std::string id = "task-" + std::to_string(i);
    ASSERT_TRUE(tasks_->Create(Bg(), Task(id)));
    Age(id, std::chrono::seconds(600 - i * 10));  // task-0 is the oldest
  }
  auto done = Task("finished");
  done.Status = "done";
  ASSERT_TRUE(tasks_->Create(Bg(), done));

  auto claimed = tasks_->FetchPending(Bg(), 5);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ((*claimed)[static_cast<std::size_t>(i)].TaskID, "task-" + std::to_string(i));
    EXPECT_EQ((*claimed)[static_cast<std::size_t>(i)].Status, "pending") << "records are returned as read";
    EXPECT_EQ(StatusOf("task-" + std::to_string(i)), "processing");
  }
  EXPECT_EQ(StatusOf("task-5"), "pending");
  EXPECT_EQ(StatusOf("finished"), "done");
}

TEST_P(ControlPlane, OverlappingClaimsNeverShareATask) {
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(tasks_->Create(Bg(), Task("t" + std::to_string(i))));
  std::mutex mu;
  std::multiset<std::string> seen;
  std::vector<std::thread> claimers;
  for (int w = 0; w < 4; ++w) {
    claimers.emplace_back([&] {
      for (;;) {
        auto got = tasks_->FetchPending(Bg(), 3);
        ASSERT_TRUE(got) << got.error().Message();
        if (got->empty()) return;
        std::lock_guard lock(mu);
        for (const auto& t : *got) seen.insert(t.TaskID);
      }
    });
  }
  for (auto& c : claimers) c.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << "a task was handed out twice";
}

TEST_P(ControlPlane, ResetProcessingReturnsOnlyStaleClaims) {
  for (const char* id : {"stale", "fresh", "old-done"}) ASSERT_TRUE(tasks_->Create(Bg(), Task(id)));
  ASSERT_TRUE(tasks_->UpdateStatus(Bg(), "stale", "processing", ""));
  ASSERT_TRUE(tasks_->UpdateStatus(Bg(), "fresh", "processing", ""));
  ASSERT_TRUE(tasks_->UpdateStatus(Bg(), "old-done", "done", ""));
  Age("stale", 31min);
  Age("fresh", 29min);
  Age("old-done", 31min);

  auto reset = tasks_->ResetProcessing(Bg(), 30min);
  ASSERT_TRUE(reset) << reset.error().Message();
  EXPECT_EQ(*reset, 1);
  EXPECT_EQ(StatusOf("stale"), "pending");
  EXPECT_EQ(StatusOf("fresh"), "processing");
  EXPECT_EQ(StatusOf("old-done"), "done");
}

TEST_P(ControlPlane, ClaimLimitPerVariant) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(tasks_->Create(Bg(), Task("k" + std::to_string(i))));
  auto claimed = tasks_->FetchPending(Bg(), 0);
  if (GetParam() == "stova") {
    ASSERT_TRUE(claimed) << claimed.error().Message();
    EXPECT_EQ(claimed->size(), 10u) << "a limit of 0 claims up to 10";
  } else if (GetParam() == "postgres") {
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(claimed->empty()) << "the limit goes to the database unchanged";
  } else if (GetParam() == "sqlite") {
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(claimed->empty());
    // SQLite reads a negative LIMIT as none: it must not claim everything.
    auto negative = tasks_->FetchPending(Bg(), -1);
    ASSERT_TRUE(negative) << negative.error().Message();
    EXPECT_TRUE(negative->empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ControlPlane, ::testing::Values("tidb", "postgres", "stova", "sqlite"),
                         [](const auto& p) { return std::string(p.param); });

// A column that cannot be read fails the read with the column named, never
// turning into a zero value.
TEST(ControlPlaneRows, UnreadableColumnsFailTheReadByName) {
  OVRIN_REQUIRE_TEST_SERVICE(my_dsn, "OVRIN_TEST_MYSQL_DSN");
  OVRIN_REQUIRE_TEST_SERVICE(pg_dsn, "OVRIN_TEST_PG_DSN");
  domain::Tenant tenant;
  tenant.ID = "t-1";
  tenant.Name = "one";
  tenant.DBHost = "h";
  tenant.DBPort = 1;
  tenant.DBUser = "u";
  tenant.DBPassword = "p";
  tenant.DBName = "d";
  tenant.Provider = "manual";
  tenant.Status = "active";
  domain::UploadTask task;
  task.TaskID = "k-1";
  task.TenantID = "t-1";
  task.FileName = "f";
  task.FilePath = "/f";
  task.FileType = "memory";
  task.Status = "pending";

  // MySQL protocol without parseTime=true: timestamps arrive as text.
  TempDatabase my(Server::kMySQL, my_dsn);
  ASSERT_TRUE(ensureControlPlaneSchema(Bg(), *my.DB()));
  ASSERT_TRUE(NewTenantRepo("tidb", my.DB())->Create(Bg(), tenant));
  ASSERT_TRUE(NewUploadTaskRepo("tidb", my.DB())->Create(Bg(), task));
  std::string text_times = my.DSN();
  text_times.erase(text_times.find("parseTime=true"), std::string("parseTime=true").size());
  auto as_text = sql::Database::Open(sql::mysql::NewDriver(), text_times);
  auto my_tenants = NewTenantRepo("tidb", as_text);
  auto my_tasks = NewUploadTaskRepo("tidb", as_text);

  // PostgreSQL tables an operator made looser than the schema file.
  TempDatabase pg(Server::kPostgres, pg_dsn);
  ASSERT_TRUE(pg.DB()->ExecScript(Bg(), ReadFile(std::string(OVRIN_SOURCE_DIR) + "/schema/postgres/control_plane.sql")));
  ASSERT_TRUE(pg.DB()->ExecScript(Bg(),
                                  "ALTER TABLE tenants ALTER COLUMN provider DROP NOT NULL;"
                                  "ALTER TABLE upload_tasks ALTER COLUMN done_chunks TYPE TEXT"));
  auto pg_tenants = NewTenantRepo("postgres", pg.DB());
  auto pg_tasks = NewUploadTaskRepo("postgres", pg.DB());
  ASSERT_TRUE(pg_tenants->Create(Bg(), tenant));
  ASSERT_TRUE(pg_tasks->Create(Bg(), task));
  ASSERT_TRUE(pg.DB()->Exec(Bg(), "UPDATE tenants SET provider = NULL"));
  ASSERT_TRUE(pg.DB()->Exec(Bg(), "UPDATE upload_tasks SET done_chunks = 'some'"));

  struct Case {
    std::string name;
    std::function<errors::Status()> read;
    std::string want;
  };
  const auto status = [](auto result) -> errors::Status {
    if (result) return {};
    return errors::Fail(result.error());
  };
  const std::vector<Case> cases = {
      {"mysql tenant by id", [&] { return status(my_tenants->GetByID(Bg(), "t-1")); },
       "scan tenant: column created_at: not a time"},
      {"mysql tenant by name", [&] { return status(my_tenants->GetByName(Bg(), "one")); },
       "scan tenant: column created_at: not a time"},
      {"mysql task by id", [&] { return status(my_tasks->GetByID(Bg(), "k-1")); },
       "scan upload task: column created_at: not a time"},
      {"mysql task list", [&] { return status(my_tasks->ListByTenant(Bg(), "t-1")); },
       "scan upload task: column created_at: not a time"},
      {"mysql claim", [&] { return status(my_tasks->FetchPending(Bg(), 5)); },
       "scan upload task: column created_at: not a time"},
      {"postgres tenant", [&] { return status(pg_tenants->GetByID(Bg(), "t-1")); },
       "scan tenant: column provider: NULL cannot be read as text"},
      {"postgres task by id", [&] { return status(pg_tasks->GetByID(Bg(), "k-1")); },
       "scan upload task: column done_chunks: not an integer"},
      {"postgres task list", [&] { return status(pg_tasks->ListByTenant(Bg(), "t-1")); },
       "scan upload task: column done_chunks: not an integer"},
  };
  for (const auto& c : cases) {
    auto st = c.read();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
  }
  auto still = NewUploadTaskRepo("tidb", my.DB())->GetByID(Bg(), "k-1");
  ASSERT_TRUE(still) << still.error().Message();
  EXPECT_EQ(still->Status, "pending") << "a claim that could not read its rows changed none";
  (void)as_text->Close();
}

TEST(ControlPlaneSchema, StatementsAreConditional) {
  OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_MYSQL_DSN");
  TempDatabase temp(Server::kMySQL, dsn);
  ASSERT_TRUE(ensureControlPlaneSchema(Bg(), *temp.DB()));
  auto tasks = NewUploadTaskRepo("tidb", temp.DB());
  domain::UploadTask t;
  t.TaskID = "keep";
  t.TenantID = "t";
  t.FileName = "f";
  t.FilePath = "/f";
  t.FileType = "memory";
  t.Status = "pending";
  ASSERT_TRUE(tasks->Create(Bg(), t));
  ASSERT_TRUE(ensureControlPlaneSchema(Bg(), *temp.DB()));
  EXPECT_TRUE(tasks->GetByID(Bg(), "keep")) << "a second run leaves the tables as they are";
}

TEST(NewDB, RefusesUnknownBackendsAndUnreachableServers) {
  const auto bg = ctx::Context::Background();
  auto unknown = NewDB(bg, "oracle", "whatever");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unsupported DB backend: oracle");

  struct Case {
    const char* backend;
    const char* dsn;
  };
  const Case cases[] = {{"tidb", "root:secret@tcp(127.0.0.1:1)/none?parseTime=true"},
                        {"postgres", "postgres://root:secret@127.0.0.1:1/none?sslmode=disable"},
                        {"stova", "postgres://root:secret@127.0.0.1:1/none?sslmode=disable"}};
  for (const auto& c : cases) {
    auto db = NewDB(bg, c.backend, c.dsn);
    ASSERT_FALSE(db) << c.backend;
    EXPECT_TRUE(db.error().Message().starts_with("ping database: ")) << db.error().Message();
    EXPECT_EQ(db.error().Message().find("secret"), std::string::npos) << "no password in errors";
  }
}

TEST(NewDB, OpensAReachableServer) {
  OVRIN_REQUIRE_TEST_SERVICE(pg, "OVRIN_TEST_PG_DSN");
  OVRIN_REQUIRE_TEST_SERVICE(my, "OVRIN_TEST_MYSQL_DSN");
  for (const auto& [backend, dsn] : {std::pair{"postgres", pg}, std::pair{"tidb", my}}) {
    auto db = NewDB(ctx::Context::Background(), backend, dsn);
    ASSERT_TRUE(db) << backend << ": " << db.error().Message();
    EXPECT_EQ((*db)->GetStats().open, 1) << "the ping made the first connection";
    (void)(*db)->Close();
  }
}

TEST(StovaClaim, ClampedLiteralLimit) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 10}, {-3, 10}, {1, 1}, {100, 100}, {500, 100}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(clampFetchPendingLimit(in), want) << in;
    EXPECT_TRUE(buildFetchPendingQuery(in).ends_with("ORDER BY created_at LIMIT " + std::to_string(want) +
                                                     " FOR UPDATE SKIP LOCKED"));
  }
  EXPECT_TRUE(buildFetchPendingQuery(5).starts_with(
      "SELECT task_id, tenant_id, file_name, file_path, agent_id, session_id, file_type, total_chunks, "
      "done_chunks, status, error_msg, created_at, updated_at FROM upload_tasks WHERE status = 'pending'"));
}

TEST(Rebind, NumbersPlaceholdersOutsideQuotes) {
  EXPECT_EQ(Rebind(Dialect::kPostgres, "UPDATE t SET a = ?, b = '?' WHERE c = ?"),
            "UPDATE t SET a = $1, b = '?' WHERE c = $2");
  EXPECT_EQ(Rebind(Dialect::kMySQL, "a = ?"), "a = ?");
}

}  // namespace
}  // namespace ovrin::repository
