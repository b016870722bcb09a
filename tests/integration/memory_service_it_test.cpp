// The memory lifecycle service against a real repository (PostgreSQL, and
// plain MySQL on MariaDB): validation at its limits, last-writer-wins
// updates, all-or-nothing bulk creation and the reconciled create.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/domain/errors.hpp"
#include "internal/service/memory_service.hpp"
#include "tests/support/fake_models.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_db.hpp"

namespace ovrin::service {
namespace {

using domain::Memory;
using testing::FakeEmbedder;
using testing::FakeLLM;
using testing::LogCapture;
using testing::MemoryBackend;
using testing::MemoryDB;

// The context is a function-local static, built on the first call, so the returned reference stays
// valid for the rest of the run.
const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// The count is in units, not bytes: a three-byte unit repeated 16,666 times gives 49,998 bytes.
// Zero gives an empty string.
std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Yields the distinct tags t0 to t(n-1), and an empty list for 0. The result depends on n alone,
// so tests call it again to get the expected value after storing.
std::vector<std::string> Tags(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("t" + std::to_string(i));
  return out;
}

// GoogleTest appends this to each test's name, so the backend names must differ from one another
// and hold only characters it accepts there.
std::string BackendName(const ::testing::TestParamInfo<MemoryBackend>& param) { return param.param.name; }

// GoogleTest builds a new fixture object for each test and backend, so the handle and the
// embedder's call count are not shared between tests.
class MemoryServiceIT : public ::testing::TestWithParam<MemoryBackend> {
 protected:
  void SetUp() override {
    // The macro introduces dsn, which the database below is opened with, so it has to come first.
    OVRIN_REQUIRE_TEST_SERVICE(dsn, GetParam().DSNVariable());
    db_ = std::make_unique<MemoryDB>(GetParam(), dsn);
    // Stays null on a backend whose vectors the service does not compute. The tests branch on this
    // pointer to decide how many embedding calls to expect.
    if (GetParam().service_vectors) embedder_ = std::make_shared<FakeEmbedder>();
  }
  // Each call makes another service over the same repository and embedder, so a test can change
  // the model settings halfway and still see one set of rows and one call count.
  std::shared_ptr<MemoryService> Service(std::shared_ptr<llm::Client> llm = nullptr, std::string autoModel = "") const {
    return NewMemoryService(db_->Repo(), std::move(llm), embedder_, std::move(autoModel), "");
  }
  // Reports 0 when there is no embedder, so before-and-after comparisons hold on both backends.
  std::int64_t EmbedCalls() const { return embedder_ ? embedder_->CallCount() : 0; }
  std::int64_t Count() const { return db_->Repo()->Count(Bg()).value(); }

  std::unique_ptr<MemoryDB> db_;
  std::shared_ptr<FakeEmbedder> embedder_;
};

TEST_P(MemoryServiceIT, CreateValidatesAtByteAndTagLimits) {
  const std::string han = "\xE4\xB8\xAD";  // three bytes
  struct Case {
    const char* name;
    std::string content;
    std::size_t tags;
    const char* error;  // empty: stored
  };
  // The limit counts bytes, not characters: 16,666 three-byte characters plus "ab" make 49,998 + 2
  // = 50,000 and pass, while 16,667 make 50,001 and fail. The second row breaks both rules at once
  // and so fixes their order, content before tags.
  const Case cases[] = {
      {"empty content", "", 0, "content: required"},
      {"empty content before too many tags", "", 21, "content: required"},
      {"blanks are content", "   ", 0, ""},
      {"50000 bytes", std::string(50'000, 'a'), 0, ""},
      {"50001 bytes", std::string(50'001, 'a'), 0, "content: too long (max 50000)"},
      {"50000 bytes of multi-byte text", Repeat(han, 16'666) + "ab", 0, ""},
      {"16667 characters, 50001 bytes", Repeat(han, 16'667), 0, "content: too long (max 50000)"},
      {"20000 characters, 60000 bytes", Repeat(han, 20'000), 0, "content: too long (max 50000)"},
      {"20 tags", "x", 20, ""},
      {"21 tags", "x", 21, "tags: too many (max 20)"},
  };
  auto svc = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = EmbedCalls();
    auto r = svc->Create(Bg(), "agent-a", c.content, Tags(c.tags), json::RawValue{R"({"k":1})"});
    if (*c.error != '\0') {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), domain::ErrValidation));
      EXPECT_EQ(r.error().Message(), c.error);
      // Validation runs before embedding, so a rejected memory costs no embedding call.
      EXPECT_EQ(EmbedCalls(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // Success and presence are separate: the result can succeed and still hold no memory, as the
    // reconciled create shows further down. Without a model a memory is expected.
    ASSERT_TRUE(r->has_value());
    const Memory& m = **r;
    EXPECT_EQ(m.MemoryType, "insight");
    EXPECT_EQ(m.Source, "agent-a");
    EXPECT_EQ(m.AgentID, "agent-a");
    EXPECT_EQ(m.UpdatedBy, "agent-a");
    EXPECT_EQ(m.Version, 1);
    EXPECT_EQ(EmbedCalls(), before + (embedder_ ? 1 : 0));
    auto stored = db_->Repo()->GetByID(Bg(), m.ID);
    ASSERT_TRUE(stored) << stored.error().Message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, which run to
    // 50,000 bytes.
    EXPECT_TRUE(stored->Content == c.content);
    EXPECT_EQ(stored->Tags, Tags(c.tags));
  }

  // With database-side embeddings the service computes none.
  const auto before = EmbedCalls();
  ASSERT_TRUE(Service(nullptr, "db-model")->Create(Bg(), "agent-a", "hello", {}, {}));
  EXPECT_EQ(EmbedCalls(), before);
}

TEST_P(MemoryServiceIT, UpdateIsLastWriterWinsWhateverTheExpectedVersion) {
  auto svc = Service();
  auto created = svc->Create(Bg(), "agent-a", "original", {"a", "b"}, json::RawValue{R"({"k":1})"});
  ASSERT_TRUE(created && created->has_value());
  const std::string id = (*created)->ID;
  LogCapture logs;

  struct Step {
    const char* name;
    std::int64_t ifMatch;
    bool warns;
  };
  // Stored version 1: equal, zero, then stale (1 while 3 is stored).
  const Step steps[] = {{"equal", 1, false}, {"zero", 0, false}, {"stale", 1, true}};
  // Tracks the stored version before each step: 1, 2, then 3. The stale step therefore sends 1
  // against 3 and still writes version 4. An expected version of 0 means no expectation, so the
  // second step does not warn although 2 is stored.
  std::int64_t version = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Drops the lines of earlier steps, so the count below covers this update alone.
    logs.Clear();
    auto r = svc->Update(Bg(), "agent-b", id, std::string("text ") + s.name, std::nullopt, std::nullopt, s.ifMatch);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Version, version + 1);
    EXPECT_EQ(r->Content, std::string("text ") + s.name);
    EXPECT_EQ(r->UpdatedBy, "agent-b");
    const auto warnings = logs.Lines("version conflict, applying LWW");
    // An assertion rather than an expectation, because warnings[0] is read next.
    ASSERT_EQ(warnings.size(), s.warns ? 1u : 0u);
    if (s.warns) {
      EXPECT_EQ(warnings[0].Attr("memory_id"), id);
      EXPECT_EQ(warnings[0].Attr("expected_version"), "1");
      // The logged version is the one found before the write, 3 for the stale step, not the 4
      // returned.
      EXPECT_EQ(warnings[0].Attr("actual_version"), std::to_string(version));
      EXPECT_EQ(warnings[0].Attr("agent"), "agent-b");
    }
    ++version;
  }

  // Nothing given: only the updater and the version change, nothing re-embedded.
  auto embeds = EmbedCalls();
  // Empty content means "not given" here, whereas Create rejects it. Tags and metadata use nullopt
  // for that, which leaves an empty list free to mean "clear".
  auto r = svc->Update(Bg(), "agent-c", id, "", std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Content, "text stale");
  EXPECT_EQ(r->Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(r->Metadata.text.find("\"k\""), std::string::npos) << "kept (JSONB may re-space it)";
  EXPECT_EQ(r->UpdatedBy, "agent-c");
  EXPECT_EQ(r->Version, 5);
  EXPECT_EQ(EmbedCalls(), embeds);

  // An empty tag list clears the tags; metadata null clears the metadata.
  r = svc->Update(Bg(), "agent-c", id, "", std::vector<std::string>{}, json::RawValue{"null"}, 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Tags.empty());
  EXPECT_TRUE(r->Metadata.empty());

  // Validation comes after the read: an unknown id is not found first.
  r = svc->Update(Bg(), "agent-c", id, std::string(50'001, 'x'), std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "content: too long (max 50000)");
  r = svc->Update(Bg(), "agent-c", id, "", Tags(21), std::nullopt, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tags: too many (max 20)");
  r = svc->Update(Bg(), "agent-c", "00000000-0000-4000-8000-000000000000", std::string(50'001, 'x'), std::nullopt,
                  std::nullopt, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), domain::ErrNotFound));
  // One create, three steps and two successful updates make 6.
  EXPECT_EQ(db_->Repo()->GetByID(Bg(), id)->Version, 6) << "failed updates change nothing";
}

TEST_P(MemoryServiceIT, BulkCreateIsAllOrNothing) {
  auto svc = Service();
  std::vector<BulkMemoryInput> items(6);
  for (std::size_t i = 0; i < items.size(); ++i) items[i].Content = "item " + std::to_string(i);
  items[4].Content = "";
  auto r = svc->BulkCreate(Bg(), "agent-a", items);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), domain::ErrValidation));
  EXPECT_EQ(r.error().Message(), "memories[4].content: required");
  // Items 0 to 3 had already passed validation, so a count of zero shows that rows are not written
  // item by item.
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(EmbedCalls(), embedder_ ? 4 : 0) << "items are embedded in order up to the bad one";

  items[4].Content = "item 4";
  // Item 4 is valid again, so the error must now name index 2, counted from zero.
  items[2].Tags = Tags(21);
  r = svc->BulkCreate(Bg(), "agent-a", items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "memories[2].tags: too many (max 20)");

  const auto embeds = EmbedCalls();
  r = svc->BulkCreate(Bg(), "agent-a", std::vector<BulkMemoryInput>(101, BulkMemoryInput{"x", {}, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "memories: too many (max 100)");
  // The batch size is checked before any item is processed, so 101 valid items cause no embedding
  // calls.
  EXPECT_EQ(EmbedCalls(), embeds);
  r = svc->BulkCreate(Bg(), "agent-a", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "memories: required");

  items[2].Tags = {"x"};
  r = svc->BulkCreate(Bg(), "agent-a", items);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 6u);
  for (std::size_t i = 0; i < r->size(); ++i) {
    const Memory& m = (*r)[i];
    EXPECT_EQ(m.Content, "item " + std::to_string(i));
    EXPECT_EQ(m.MemoryType, "pinned");
    EXPECT_EQ(m.Source, "agent-a");
    EXPECT_TRUE(m.AgentID.empty());
    EXPECT_EQ(m.CreatedAt, (*r)[0].CreatedAt) << "one time for the batch";
  }
  EXPECT_EQ(Count(), 6);
  EXPECT_EQ(db_->Repo()->GetByID(Bg(), (*r)[2].ID)->Tags, std::vector<std::string>{"x"});

  // Bootstrap: 0 means 20, and more than 100 means 100.
  for (int batch = 0; batch < 3; ++batch) {
    ASSERT_TRUE(svc->BulkCreate(Bg(), "agent-a", std::vector<BulkMemoryInput>(10, BulkMemoryInput{"b", {}, {}})));
  }
  // By now 6 + 3 × 10 = 36 memories are stored, the identical "b" items each as their own row. A
  // limit of 0 cuts that to 20, and 500 returns all 36.
  EXPECT_EQ(svc->Bootstrap(Bg(), 0)->size(), 20u);
  EXPECT_EQ(svc->Bootstrap(Bg(), 500)->size(), 36u);
}

TEST_P(MemoryServiceIT, CreateWithAModelReconcilesAndTagsWhatWasWritten) {
  auto llm = std::make_shared<FakeLLM>();
  auto svc = Service(llm);

  // Two facts, nothing related stored: both added, both tagged, the last
  // one returned.
  llm->Push(R"({"facts": ["Alice keeps bees", "Alice lives in Lyon"]})");
  auto r = svc->Create(Bg(), "agent-a", "I keep bees in Lyon.", {"home"}, json::RawValue{R"({"src":"chat"})"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Content, "Alice lives in Lyon");
  // Adding the fact wrote version 1, and the write-back of tags and metadata made it 2.
  EXPECT_EQ((*r)->Version, 2) << "tags and metadata were written back";
  const auto all = db_->All();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& m : all) {
    EXPECT_EQ(m.Tags, std::vector<std::string>{"home"}) << m.Content;
    EXPECT_EQ(m.Metadata.text.find("chat") != std::string::npos, true) << m.Content;
    EXPECT_EQ(m.AgentID, "agent-a");
  }
  // Compares everything from the first blank line of the prompt to its end, so text added after
  // the user's message fails too. Without a blank line, substr throws.
  EXPECT_EQ(llm->Calls()[0].user.substr(llm->Calls()[0].user.find("\n\n")), "\n\nUser: I keep bees in Lyon.");

  // Nothing new learnt: no memory and no error.
  llm->Push(R"({"facts": []})");
  r = svc->Create(Bg(), "agent-a", "hello", {}, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->has_value());

  // Extraction failed: the accepted content is kept as sent, not lost.
  llm->PushError("model down");
  r = svc->Create(Bg(), "agent-a", "hello", {"t"}, {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Content, "hello");
  EXPECT_EQ((*r)->Tags, std::vector<std::string>{"t"});
  // The two facts plus this fallback make three, so the earlier "hello" with no facts left no row.
  EXPECT_EQ(db_->All().size(), 3u);
}

// Runs each TEST_P above once per backend, with BackendName supplying the suffix.
INSTANTIATE_TEST_SUITE_P(Backends, MemoryServiceIT,
                         ::testing::Values(testing::kPostgresBackend, testing::kMariaDBBackend), BackendName);

}  // namespace
}  // namespace ovrin::service
