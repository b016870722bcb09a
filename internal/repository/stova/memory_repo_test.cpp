// The Stova repository's own statements and its tokenizer probe, through a
// recording fake that can fail a statement in any way wanted.

#include "internal/repository/stova/memory_repo.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/log/log.hpp"
#include "tests/support/recording_driver.hpp"

namespace ovrin::repository::stova {
namespace {

using testing::RecordedStatement;
using testing::RecordingDriver;
using testing::ScriptedAnswer;

const auto bg = ctx::Context::Background();

// Keeps each record as its level and message, such as "WARN text", so that tests can compare whole
// lines in order.
class CapturedLog final : public log::Handler {
 public:
  // Accepts every level, so a test that expects no lines would also notice an informational one.
  bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(log::LevelName(r.level)) + " " + std::string(r.message));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    // The copy is made while the lock is held, so the caller can read it without the mutex.
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Gives each test its own recording driver, database and log, so statements and lines from one
// test are not counted in another.
class StovaStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default logger is shared by the whole process: it is saved here and put back in
    // TearDown, or later tests would write to this test's log.
    saved_ = log::Default();
    log::SetDefault(log::Logger(captured_));
  }
  void TearDown() override { log::SetDefault(saved_); }

  // The texts of the recorded queries in the order sent, without other kinds such as "exec".
  std::vector<std::string> Queries() const {
    std::vector<std::string> out;
    for (const auto& s : driver_->Statements()) {
      if (s.kind == "query") out.push_back(s.text);
    }
    return out;
  }

  // Must be declared before db_, which is opened on it, since members are initialised in order of
  // declaration.
  std::shared_ptr<RecordingDriver> driver_ = std::make_shared<RecordingDriver>();
  std::shared_ptr<sql::Database> db_ = sql::Database::Open(driver_, "fake");
  std::shared_ptr<CapturedLog> captured_ = std::make_shared<CapturedLog>();
  log::Logger saved_{nullptr};
};

// The server's answer to a statement that names a configuration it lacks.
const errors::Error kMissingJieba(
    "ERROR: text search configuration \"jieba\" does not exist (SQLSTATE 42704)");

// Looks for the name in single quotes, as it stands in the SQL text; the error message has it in
// double quotes.
bool NamesJieba(const std::string& text) { return text.find("'jieba'") != std::string::npos; }

// The missing configuration costs one failed statement per repository: the search that meets it is
// retried in English, and the next one goes straight to English.
TEST_F(StovaStatements, MissingJiebaFallsBackToEnglishOnceAndForAll) {
  // Only statements that name 'jieba' fail, so the English retry succeeds.
  driver_->answer = [](const RecordedStatement& st) {
    ScriptedAnswer a;
    if (NamesJieba(st.text)) a.error = kMissingJieba;
    return a;
  };
  StovaMemoryRepo repo(db_, "", true);
  EXPECT_TRUE(repo.FTSSearch(bg, "", {}, 5)->empty());
  EXPECT_TRUE(Queries().empty()) << "an empty query reaches no database";

  ASSERT_TRUE(repo.FTSSearch(bg, "coffee", {}, 0));
  ASSERT_TRUE(repo.FTSSearch(bg, "tea", {}, 0));
  const auto queries = Queries();
  // Two for "coffee", the failed attempt and its English retry, and one for "tea".
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_TRUE(NamesJieba(queries[0]));
  EXPECT_NE(queries[1].find("'english'"), std::string::npos);
  EXPECT_NE(queries[2].find("'english'"), std::string::npos) << "no second attempt with 'jieba'";
  EXPECT_TRUE(repo.jiebaChecked());
  EXPECT_TRUE(repo.jiebaDisabled());
  // Two searches leave a single warning, since only the first one meets the missing configuration.
  EXPECT_EQ(captured_->Lines(),
            std::vector<std::string>{"WARN stova jieba tokenizer not available, falling back to english (cached)"});
  // A limit of 0 asks for 10 rows on both paths.
  for (const auto& st : driver_->Statements()) {
    // The limit is the last value bound, in the failed attempt as well as in the English
    // statements.
    if (st.kind == "query") {
      EXPECT_EQ(st.args.back(), sql::Value(10));
    }
  }
}

// A failure that does not speak of the configuration must reach the caller and must not cause a
// switch to English.
TEST_F(StovaStatements, OtherFailuresAreReportedAndChangeNoFlag) {
  driver_->answer = [](const RecordedStatement&) {
    ScriptedAnswer a;
    a.error = errors::Error("postgres: server closed the connection unexpectedly");
    return a;
  };
  StovaMemoryRepo repo(db_, "", true);
  auto found = repo.FTSSearch(bg, "coffee", {}, 5);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Message(), "stova fts search: postgres: server closed the connection unexpectedly");
  // Checked stays false as well, because a lost connection tells nothing about whether the
  // configuration exists.
  EXPECT_FALSE(repo.jiebaChecked());
  EXPECT_FALSE(repo.jiebaDisabled());
  EXPECT_TRUE(captured_->Lines().empty());
}

// No answer is scripted, so the driver's default lets the statements succeed. Checked without
// disabled is the state of a working tokenizer.
TEST_F(StovaStatements, WorkingJiebaIsKept) {
  StovaMemoryRepo repo(db_, "", true);
  ASSERT_TRUE(repo.FTSSearch(bg, "咖啡", {}, 5));
  ASSERT_TRUE(repo.FTSSearch(bg, "茶", {}, 5));
  EXPECT_TRUE(repo.jiebaChecked());
  EXPECT_FALSE(repo.jiebaDisabled());
  for (const auto& q : Queries()) EXPECT_TRUE(NamesJieba(q)) << q;
}

// With a model configured, the database fills the embedding column, so neither the insert nor the
// update may name it, even for a memory that carries a vector.
TEST_F(StovaStatements, AutomaticModelSearchesByTextAndNeverWritesVectors) {
  driver_->answer = [](const RecordedStatement&) {
    ScriptedAnswer a;
    // Writes are answered as having changed one row.
    a.rows_affected = 1;
    return a;
  };
  auto repo = NewMemoryRepo(db_, "bge-m3", true);
  // The order matters too: the model's line comes before the full-text line.
  EXPECT_EQ(captured_->Lines(), (std::vector<std::string>{"INFO stova auto-embedding enabled",
                                                          "INFO FTS search enabled via OVRIN_FTS_ENABLED"}));
  domain::Memory m;
  m.ID = "m1";
  m.Content = "likes coffee";
  // Set on purpose: this vector must not show up in the statements below.
  m.Embedding = {0.5F};
  ASSERT_TRUE(repo->Create(bg, m));
  ASSERT_TRUE(repo->UpdateOptimistic(bg, m, 2));
  // Blank text gives an empty result without a statement, which the count of three below confirms.
  EXPECT_TRUE(repo->AutoVectorSearch(bg, "", {}, 5)->empty());
  domain::MemoryFilter f;
  f.MemoryType = "insight";
  ASSERT_TRUE(repo->AutoVectorSearch(bg, "coffee", f, 0));

  // The memory's versions, and the transactions that keep them with their
  // change, are the history's business, tested with it.
  auto sent = driver_->Statements();
  std::erase_if(sent, [](const auto& s) {
    return (s.kind != "exec" && s.kind != "query") || s.text.find("memory_versions") != std::string::npos;
  });
  // The insert, the update and the search for "coffee".
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].text,
            "INSERT INTO memories (id, content, source, tags, metadata, memory_type, agent_id, session_id, state, "
            "version, updated_by, created_at, updated_at)\n\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'active', $9, "
            "$10, NOW(), NOW())");
  // One argument for each of $1 to $10, which leaves no room for a vector; the state and the times
  // are written in the statement itself.
  EXPECT_EQ(sent[0].args.size(), 10u);
  EXPECT_EQ(sent[1].text,
            "UPDATE memories SET content = $1, tags = $2, metadata = $3, version = version + 1, updated_by = $4, "
            "updated_at = NOW()\n\tWHERE id = $5 AND version = $6");
  // The filter's value is $1 and the search text $2, although the text comes first in the
  // statement: the numbers follow the order of binding, not of appearance.
  EXPECT_EQ(sent[2].text,
            "WITH scored AS (\n\tSELECT id, content, source, tags, metadata, memory_type, agent_id, "
            "session_id, state, version, updated_by, created_at, updated_at, superseded_by, "
            "VEC_EMBED_COSINE_DISTANCE(embedding, $2) AS distance\n\tFROM memories\n\tWHERE state = 'active' AND "
            "memory_type = $1 AND embedding IS NOT NULL\n)\nSELECT * FROM scored ORDER BY distance LIMIT $3");
  // A limit of 0 asks for 10.
  EXPECT_EQ(sent[2].args, (std::vector<sql::Value>{"insight", "coffee", 10}));
}

// Stova is sent vectors in pgvector's text form; the PostgreSQL backend keeps
// the binary form.
TEST_F(StovaStatements, VectorsTravelAsPlainText) {
  driver_->answer = [](const RecordedStatement&) {
    ScriptedAnswer a;
    a.rows_affected = 1;
    return a;
  };
  domain::Memory m;
  m.ID = "m1";
  m.Content = "likes coffee";
  // The second value is small enough that common float formatting would write it with an exponent,
  // so it shows that plain decimals are used.
  m.Embedding = {0.5F, 0.0000001F};
  const sql::Value text("[0.5,0.0000001]");
  const sql::Value binary(sql::FloatVector{{0.5F, 0.0000001F}});
  // Collects vector arguments in either form from all statements so far, in order. The text form
  // is recognised by its first characters, "[0.5", which sets it apart from the other strings
  // bound here.
  const auto sent_vectors = [this] {
    std::vector<sql::Value> out;
    for (const auto& st : driver_->Statements()) {
      for (const auto& v : st.args) {
        const auto* s = v.If<std::string>();
        if (v.If<sql::FloatVector>() != nullptr || (s != nullptr && s->starts_with("[0.5"))) out.push_back(v);
      }
    }
    return out;
  };

  auto stova = NewMemoryRepo(db_, "", false);
  ASSERT_TRUE(stova->Create(bg, m));
  ASSERT_TRUE(stova->UpdateOptimistic(bg, m, 0));
  ASSERT_TRUE(stova->BulkCreate(bg, {&m}));
  ASSERT_TRUE(stova->VectorSearch(bg, m.Embedding, {}, 5));
  // One vector each from the create, the update, the bulk create and the search.
  EXPECT_EQ(sent_vectors(), std::vector<sql::Value>(4, text));

  // Uses the same driver, whose record still holds Stova's four vectors, so the PostgreSQL ones
  // are found at positions 4 and 5.
  auto pg = postgres::NewMemoryRepo(db_, false);
  ASSERT_TRUE(pg->Create(bg, m));
  ASSERT_TRUE(pg->VectorSearch(bg, m.Embedding, {}, 5));
  const auto all = sent_vectors();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4], binary);
  EXPECT_EQ(all[5], binary);
}

// The missing model is reported before the text is looked at: blank text fails here too, whereas
// with a model it gives an empty result.
TEST_F(StovaStatements, WithoutModelAutoSearchFailsFirst) {
  auto repo = NewMemoryRepo(db_, "", false);
  for (const char* text : {"", "coffee"}) {
    auto found = repo->AutoVectorSearch(bg, text, {}, 5);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Message(), "auto vector search not enabled: autoModel not configured");
  }
  EXPECT_TRUE(driver_->Statements().empty());
  // With no model and full-text search off, creating the repository logs neither of its two lines.
  EXPECT_TRUE(captured_->Lines().empty());
}

}  // namespace
}  // namespace ovrin::repository::stova
