// The claim of pending import tasks through a recording fake: a server that
// parses SKIP LOCKED without locking (TiDB) hands the same rows to two
// claimers, so a task counts as claimed only when its update found it still
// pending.

#include <gtest/gtest.h>

#include "internal/repository/control_plane.hpp"
#include "tests/support/recording_driver.hpp"

namespace ovrin::repository {
namespace {

using testing::RecordedStatement;
using testing::RecordingDriver;
using testing::ScriptedAnswer;

std::vector<sql::Value> PendingRow(const std::string& id) {
  const auto t = timeutil::Time::FromUnix(1700000000);
  return {id,        "tenant", "f.json", "/up/f.json", sql::Value(), sql::Value(), "memory",
          std::int64_t{0}, std::int64_t{0}, "pending", sql::Value(), t, t};
}

TEST(UploadTaskClaim, ATaskAnotherClaimerTookMeanwhileIsNotHandedOut) {
  auto driver = std::make_shared<RecordingDriver>();
  driver->answer = [](const RecordedStatement& st) {
    ScriptedAnswer a;
    if (st.kind == "query") a.rows = {PendingRow("mine"), PendingRow("theirs")};
    // The other claimer committed "theirs" between our read and our update.
    if (st.kind == "exec") a.rows_affected = st.args.at(0) == sql::Value("theirs") ? 0 : 1;
    return a;
  };
  UploadTaskRepoImpl repo(sql::Database::Open(driver, "fake"), Dialect::kMySQL, ClaimStyle::kBoundLimit);

  auto claimed = repo.FetchPending(ctx::Context::Background(), 5);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  ASSERT_EQ(claimed->size(), 1u);
  EXPECT_EQ(claimed->front().TaskID, "mine");

  int marks = 0;
  for (const auto& st : driver->Statements()) {
    if (st.kind != "exec") continue;
    ++marks;
    EXPECT_EQ(st.text,
              "UPDATE upload_tasks SET status = 'processing', updated_at = NOW() WHERE task_id = ? AND status = "
              "'pending'");
  }
  EXPECT_EQ(marks, 2);
  EXPECT_EQ(driver->Statements().back().kind, "commit");
}

}  // namespace
}  // namespace ovrin::repository
