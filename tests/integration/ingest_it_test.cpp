// The ingest pipeline and reconciliation against a real memory repository,
// with a scripted chat model: PostgreSQL with vectors and full-text search
// (the embedder a fake whose vectors follow keywords), and plain MySQL on
// MariaDB with keyword search only.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/domain/errors.hpp"
#include "internal/platform/executor/executor.hpp"
#include "internal/service/ingest_service.hpp"
#include "internal/service/prompts.hpp"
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

// Runs the ingest service against a real database and checks three things after each call: the
// returned status and counters, the rows left in the repository, and the exact prompts the model
// was sent. A test first seeds memories, then queues the model's answers, then calls Ingest or
// ReconcileContent on a service built for that call. The fake model hands out its answers in the
// order they were pushed, so the extraction answer has to be queued before the reconciliation
// answers. Database, embedder and model are shared through the fixture, and the embedder stays
// null on a backend without service-side vectors.
const ctx::Context& Bg() {
  static const ctx::Context bg = ctx::Context::Background();
  return bg;
}

// Noon UTC: the same calendar date in every time zone the tests run in.
const timeutil::Time kNow = timeutil::Time::FromUnix(1773576000);  // 2026-03-15T12:00:00Z
// The date must match kNow, which Service() injects as the clock. An expected extraction prompt is
// this prefix followed by the formatted conversation.
constexpr const char* kExtractionPrefix = "Extract facts from this conversation. Today's date is 2026-03-15.\n\n";
// A retry sends this in front of the first attempt's user message, which is otherwise unchanged.
constexpr const char* kRetryPrefix = "Your previous response was not valid JSON. Return ONLY the JSON object.\n\n";

// The count is in units, not bytes: a two-byte character repeated 144 times gives 288 bytes. The
// limit tests depend on that difference.
std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

class IngestIT : public ::testing::TestWithParam<MemoryBackend> {
 protected:
  void SetUp() override {
    // This has to come first, because the macro introduces the dsn that the next line connects
    // with.
    OVRIN_REQUIRE_TEST_SERVICE(dsn, GetParam().DSNVariable());
    db_ = std::make_unique<MemoryDB>(GetParam(), dsn);
    // Without service vectors embedder_ stays null. Seed then stores no vector and the service is
    // built without an embedder. The separate axis numbers keep the three subjects apart, so a
    // fact about one does not come near a memory about another.
    if (GetParam().service_vectors) {
      embedder_ = std::make_shared<FakeEmbedder>();
      embedder_->Axis("nurse", 0);
      embedder_->Axis("hiking", 1);
      embedder_->Axis("peanuts", 2);
    }
    llm_ = std::make_shared<FakeLLM>();
  }

  // Each call builds a new service around whatever llm_ holds at that moment, so a test may
  // replace llm_ between runs. With withLLM false the service gets a null model, which selects the
  // paths that work without one or refuse.
  std::shared_ptr<IngestService> Service(std::shared_ptr<executor::Executor> exec = nullptr,
                                         bool withLLM = true) const {
    ServiceOptions options;
    options.executor = std::move(exec);
    // A fixed clock makes the date in the extraction prompt predictable.
    options.now = [] { return kNow; };
    return NewIngestService(db_->Repo(), withLLM ? llm_ : nullptr, embedder_, "", "", options);
  }

  // Writes through the repository and not through the pipeline, so no model answer is used up. The
  // function returns a value and therefore cannot use ASSERT; a failed insert is reported and the
  // test goes on.
  Memory Seed(std::string content, std::string type) const {
    Memory m;
    m.ID = uuid::NewV4().value();
    m.Content = std::move(content);
    m.MemoryType = std::move(type);
    m.Source = "seed";
    m.AgentID = "agent-a";  // gathering looks at the ingesting agent's memories only
    m.State = "active";
    m.Version = 1;
    // The repository is handed a finished vector. Without one the seed could not be found by
    // vector, and the check for rows with a null embedding, which also counts seeds, would fail.
    if (embedder_) m.Embedding = embedder_->Embed(Bg(), m.Content).value();
    auto st = db_->Repo()->Create(Bg(), m);
    EXPECT_TRUE(st) << st.error().Message();
    return m;
  }

  // "content [state type]", with " -> successor content" for an archived one.
  std::vector<std::string> Describe() const {
    const auto all = db_->All();
    std::map<std::string, std::string> content;
    // Ids are random, so expectations name a successor by its content. The map is filled in a pass
    // of its own because a successor may come later in the list than the memory it replaced.
    for (const auto& m : all) content[m.ID] = m.Content;
    std::vector<std::string> out;
    for (const auto& m : all) {
      std::string line = m.Content + " [" + m.State + " " + m.MemoryType + "]";
      if (!m.SupersededBy.empty()) line += " -> " + content[m.SupersededBy];
      out.push_back(line);
    }
    // The order of the rows is not part of the expectation; the caller sorts its own list the same
    // way.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<MemoryDB> db_;
  std::shared_ptr<FakeEmbedder> embedder_;
  // The table test swaps in a new model for each case, which drops unused answers and recorded
  // calls.
  std::shared_ptr<FakeLLM> llm_;
};

// GoogleTest puts this into the test name, so the backend names must be unique and made of
// letters, digits and underscores.
std::string BackendName(const ::testing::TestParamInfo<MemoryBackend>& param) { return param.param.name; }

// The agent is the one Seed uses, since otherwise the seeded memories would not be gathered. The
// session is one the seeds lack, so a memory written by the run can be told from a seed. Mode is
// left at its default.
IngestRequest Conversation(std::string userText) {
  IngestRequest req;
  req.Messages = {{"user", std::move(userText)}, {"assistant", "Noted."}};
  req.AgentID = "agent-a";
  req.SessionID = "session-1";
  return req;
}

// Three facts, each of which finds exactly one seeded memory by either leg,
// so the model is shown 0 = nurse, 1 = hiking, 2 = peanuts (pinned).
constexpr const char* kFacts = R"({"facts": ["works as a nurse", "enjoys hiking", "allergic to peanuts"]})";

// Each case replays one extraction answer and one or two reconciliation answers over the same
// three seeds, then compares the whole memory store with the expectation, so an unwanted write
// shows up as well as a missing one.
TEST_P(IngestIT, CarriesOutTheModelsDecisions) {
  struct Case {
    const char* name;
    // The length also fixes the number of model calls expected: one for extraction plus one for
    // each answer here.
    std::vector<std::string> answers;  // to the reconciliation call and its retry
    std::vector<std::string> want;     // the memories left behind (see Describe)
    std::int64_t warnings;
    std::string status;
    // Counts adds and updates but not deletes: the lower-case case carries out an update, a delete
    // and an add, and expects 2.
    std::size_t written;
    // A count of 0 states that the message must not appear, as in the last case.
    std::map<std::string, std::size_t> logs;  // message -> times logged
    bool deleteNurseMeanwhile = false;
  };
  const std::string nurse = "Alice works as a nurse [active insight]";
  const std::string hiking = "Alice enjoys hiking [active insight]";
  const std::string peanuts = "Alice is allergic to peanuts [active pinned]";
  const std::string kNotJSON = "reconciliation JSON parse failed after retry, skipping to avoid duplicates";
  // Ids are positions in the numbered list shown to the model, so with three seeds only "0" to "2"
  // are valid. They are matched strictly: " 0" is out of range, and a JSON number in place of a
  // string makes the whole answer unusable and leads to the retry. In this table a warning with
  // nothing written gives "partial", while one beside a successful write stays "complete". The
  // second of two UPDATEs fails because the first has already archived the memory.
  const std::vector<Case> cases = {
      {"fenced JSON",
       {"```json\n{\"memory\": [{\"id\": \"0\", \"text\": \"Alice works as a senior nurse\", \"event\": \"UPDATE\", "
        "\"old_memory\": \"Alice works as a nurse\"}, {\"id\": \"1\", \"text\": \"Alice enjoys hiking\", \"event\": "
        "\"NOOP\"}]}\n```"},
       {"Alice enjoys hiking [active insight]", "Alice is allergic to peanuts [active pinned]",
        "Alice works as a nurse [archived insight] -> Alice works as a senior nurse",
        "Alice works as a senior nurse [active insight]"},
       0, "complete", 1, {}},
      {"not JSON twice", {"Sure! Here is what I found.", "{\"memory\": [oops"}, {hiking, peanuts, nurse}, 1,
       "partial", 0, {{kNotJSON, 1}}},
      {"not JSON, then JSON",
       {"Let me think.", R"({"memory": [{"id": "0", "event": "NOOP"}, {"id": "1", "event": "NOOP"},
                                         {"id": "2", "event": "NOOP"}, {"id": "0", "event": "NOOP"},
                                         {"id": "1", "event": "NOOP"}, {"id": "2", "event": "NOOP"},
                                         {"id": "new", "text": "Alice has a cat", "event": "ADD"}]})"},
       {hiking, peanuts, nurse, "Alice has a cat [active insight]"}, 0, "complete", 1, {}},
      {"ids as numbers twice",
       {R"({"memory": [{"id": 0, "event": "DELETE"}]})", R"({"memory": [{"id": 0, "event": "DELETE"}]})"},
       {hiking, peanuts, nurse}, 1, "partial", 0, {{kNotJSON, 1}}},
      {"lower-case events",
       {R"({"memory": [{"id": "1", "text": "Alice enjoys hiking in the Alps", "event": "update"},
                       {"id": "0", "text": "", "event": "delete"},
                       {"id": "new", "text": "Alice has a cat", "event": "Add"}]})"},
       {"Alice enjoys hiking [archived insight] -> Alice enjoys hiking in the Alps",
        "Alice enjoys hiking in the Alps [active insight]", peanuts, "Alice works as a nurse [deleted insight]",
        "Alice has a cat [active insight]"},
       0, "complete", 2, {}},
      {"out-of-range ids and \"new\"",
       {R"({"memory": [{"id": "3", "text": "x", "event": "UPDATE"}, {"id": "new", "text": "y", "event": "UPDATE"},
                       {"id": "-1", "event": "DELETE"}, {"id": "7", "event": "DELETE"}, {"id": " 0", "event": "DELETE"}]})"},
       {hiking, peanuts, nurse}, 0, "complete", 0,
       {{"skipping UPDATE with out-of-range ID", 2}, {"skipping DELETE with out-of-range ID", 3}}},
      {"unknown events and empty texts",
       {R"({"memory": [{"id": "0", "text": "x", "event": "MERGE"}, {"id": "0", "text": "", "event": "UPDATE"},
                       {"text": "", "event": "ADD"}, {"id": "1", "event": "NONE"}, {"id": "2", "event": "noop"}]})"},
       {hiking, peanuts, nurse}, 0, "complete", 0,
       {{"unknown reconciliation event", 1}, {"skipping UPDATE with invalid ID or empty text", 1}}},
      {"UPDATE of a pinned memory becomes an ADD",
       {R"({"memory": [{"id": "2", "text": "Alice is severely allergic to peanuts", "event": "UPDATE"}]})"},
       {hiking, peanuts, nurse, "Alice is severely allergic to peanuts [active insight]"}, 0, "complete", 1,
       {{"skipping UPDATE for pinned memory — treating as ADD", 1}}},
      {"DELETE of a pinned memory", {R"({"memory": [{"id": "2", "event": "DELETE"}]})"}, {hiking, peanuts, nurse}, 1,
       "partial", 0, {{"skipping DELETE for pinned memory", 1}}},
      {"two UPDATEs of one id",
       {R"({"memory": [{"id": "0", "text": "Alice is a head nurse", "event": "UPDATE"},
                       {"id": "0", "text": "Alice is a night nurse", "event": "UPDATE"}]})"},
       {hiking, peanuts, "Alice works as a nurse [archived insight] -> Alice is a head nurse",
        "Alice is a head nurse [active insight]"},
       1, "complete", 1, {{"failed to update insight", 1}}},
      {"DELETE of a memory deleted meanwhile", {R"({"memory": [{"id": "0", "event": "DELETE"}]})"},
       {hiking, peanuts, "Alice works as a nurse [deleted insight]"}, 0, "complete", 0,
       {{"failed to delete memory", 0}}, true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the previous case would otherwise be gathered too and shift the numbering.
    db_->Clear();
    const Memory m0 = Seed("Alice works as a nurse", "insight");
    Seed("Alice enjoys hiking", "insight");
    Seed("Alice is allergic to peanuts", "pinned");
    // A new fake also starts with an empty call list, so the call count below covers this case
    // alone.
    llm_ = std::make_shared<FakeLLM>();
    llm_->Push(kFacts);
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      std::function<void()> before;
      // The hook is tied to the first reconciliation answer, so the deletion falls after the
      // memories were gathered and before the decision is carried out. Done earlier, it would keep
      // the memory from being shown at all.
      if (i == 0 && c.deleteNurseMeanwhile) {
        before = [this, id = m0.ID] { ASSERT_TRUE(db_->Repo()->SoftDelete(Bg(), id, "other")); };
      }
      llm_->Push(c.answers[i], before);
    }
    // Capturing begins after seeding and ends with the iteration, so the counts belong to this run
    // only.
    LogCapture logs;
    auto result = Service()->Ingest(Bg(), "agent-name", Conversation("I am Alice."));
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->Status, c.status);
    EXPECT_EQ(result->Warnings, c.warnings);
    EXPECT_EQ(result->InsightIDs.size(), c.written);
    EXPECT_EQ(result->MemoriesChanged, static_cast<std::int64_t>(c.written));
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Describe(), want);
    for (const auto& [message, times] : c.logs) EXPECT_EQ(logs.Count(message), times) << message;

    if (GetParam().service_vectors) {
      // Archived and deleted rows are counted too, since the query has no state condition.
      auto unembedded = db_->DB()->QueryRow(Bg(), "SELECT COUNT(*) FROM memories WHERE embedding IS NULL");
      ASSERT_TRUE(unembedded);
      EXPECT_EQ(unembedded->Int(0), 0) << "every memory written carries its vector";
    }
    // What was written belongs to the ingesting agent and session.
    for (const auto& id : result->InsightIDs) {
      auto m = db_->Repo()->GetByID(Bg(), id);
      ASSERT_TRUE(m) << id;
      EXPECT_EQ(m->Source, "agent-name");
      EXPECT_EQ(m->UpdatedBy, "agent-name");
      EXPECT_EQ(m->AgentID, "agent-a");
      EXPECT_EQ(m->SessionID, "session-1");
      // An UPDATE archives the old memory and stores its text as a new one, so even an updated
      // memory starts at version 1.
      EXPECT_EQ(m->Version, 1);
    }
    const auto calls = llm_->Calls();
    // Fails on a missing retry as well as on a surplus call. It is an ASSERT because the calls are
    // indexed right after.
    ASSERT_EQ(calls.size(), 1 + c.answers.size());
    EXPECT_EQ(calls[1].system, kReconcileSystemPrompt);
    if (c.answers.size() == 2) {
      EXPECT_EQ(calls[2].user, kRetryPrefix + calls[1].user);
    }
  }
}

// Checks the two prompts character by character, so a change to their wording or layout has to be
// made here too.
TEST_P(IngestIT, ShowsTheModelNumberedShortenedMemories) {
  // 150 characters are shown whole, 151 cut to 150 and "...".
  const std::string exact = "nurse " + Repeat("\xC3\xBC", 144);
  // "hiking " has 7 characters and "nurse " 6, so the two texts are 151 and 150 characters long.
  // In bytes they are 295 and 294, which shows that the limit counts characters.
  const std::string longer = "hiking " + Repeat("\xC3\xBC", 144);
  Seed(exact, "insight");
  Seed(longer, "insight");
  llm_->Push(R"({"facts": ["nurse", "hiking"]})");
  // An empty decision list is a valid answer: nothing is written and the run is complete.
  llm_->Push(R"({"memory": []})");
  auto result = Service()->Ingest(Bg(), "agent-name", Conversation("I am a nurse & I like <hiking>."));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Status, "complete");
  const auto calls = llm_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The ampersand and the angle brackets reach the model as typed, without escaping.
  EXPECT_EQ(calls[0].user, std::string(kExtractionPrefix) + "User: I am a nurse & I like <hiking>.\n\nAssistant: Noted.");
  // Dropping two bytes removes the last "ü" and leaves 150 characters. The ids are shown as
  // numbers here, although the answer must give them back as strings.
  EXPECT_EQ(calls[1].user, "Current memory contents:\n\n[{\"id\":0,\"text\":\"" + exact + "\"},{\"id\":1,\"text\":\"" +
                               longer.substr(0, longer.size() - 2) +
                               "...\"}]\n\nNew facts extracted from recent conversation:\n\n[\"nurse\",\"hiking\"]\n\n"
                               "Analyze the new facts and determine whether each should be added, updated, or deleted "
                               "in memory. Return the full memory state after reconciliation.");
}

TEST_P(IngestIT, ReconciledTextsAreHeldToClientLimits) {
  // One related memory is enough to make the pipeline ask the model; with none the facts would be
  // added directly.
  Seed("Alice works as a nurse", "insight");
  llm_->Push(kFacts);
  // One text of 60000 bytes with a NUL, then 60 more additions: 50 are written.
  std::string answer = R"({"memory": [{"id": "new", "event": "ADD", "text": ")" + Repeat("\u20ac", 20000) +
                       R"(\u0000"}, {"id": "0", "event": "DELETE"})";
  // With the long text these make 61 additions. The first 50 are the long one and "addition 0" to
  // "addition 48", which leaves 11 to drop. The DELETE stands between them and does not use up a
  // place.
  for (int i = 0; i < 60; ++i) answer += R"(, {"event": "ADD", "text": "addition )" + std::to_string(i) + "\"}";
  llm_->Push(answer + "]}");
  LogCapture logs;
  auto result = Service()->Ingest(Bg(), "agent-name", Conversation("I am Alice."));
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_EQ(result->InsightIDs.size(), 50u);
  // The ids come back in the order of the decisions, so the first belongs to the long text. A
  // 16,667th euro sign would end at byte 50,001. The NUL lay behind the cut.
  auto longest = db_->Repo()->GetByID(Bg(), result->InsightIDs[0]);
  ASSERT_TRUE(longest) << longest.error().Message();
  EXPECT_EQ(longest->Content, Repeat("\u20ac", 16666));  // 49998 bytes: no character split
  auto last = db_->Repo()->GetByID(Bg(), result->InsightIDs.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Content, "addition 48");
  EXPECT_EQ(logs.Count("reconciliation text over the content limit, cut"), 1u);
  const auto dropped = logs.Lines("reconciliation: dropping writes beyond the limit");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Attr("dropped"), "11");
  // The DELETE among the decisions is still carried out.
  EXPECT_EQ(logs.Count("skipping DELETE with out-of-range ID"), 0u);
  // Fifty additions and no nurse. Had the DELETE been dropped, the count would be 51.
  EXPECT_EQ(db_->Repo()->Count(Bg()).value(), 50);
}

TEST_P(IngestIT, WithNothingRelatedEveryFactIsAddedWithoutAskingTheModel) {
  // Sixty facts are cut to fifty before reconciliation.
  std::string facts = R"({"facts": [)";
  // The blanks inside the quotes are there to be trimmed; the contents below are compared without
  // them.
  for (int i = 0; i < 60; ++i) facts += (i ? ", " : "") + std::string("\" fact number ") + std::to_string(i) + " \"";
  facts += "]}";
  llm_->Push(facts);
  LogCapture logs;
  // Two worker threads are in play, yet the stored order must still follow the facts.
  auto exec = std::make_shared<executor::Executor>(executor::Options{.threads = 2});
  auto result = Service(exec)->Ingest(Bg(), "agent-name", Conversation("Lots of things."));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Status, "complete");
  EXPECT_EQ(result->MemoriesChanged, 50);
  EXPECT_EQ(llm_->Calls().size(), 1u) << "no reconciliation call";
  const auto truncating = logs.Lines("extractAndReconcile: truncating extracted facts");
  ASSERT_EQ(truncating.size(), 1u);
  EXPECT_EQ(truncating[0].Attr("count"), "60");
  EXPECT_EQ(truncating[0].Attr("max"), "50");
  // Written in fact order, trimmed.
  for (int i = 0; i < 50; ++i) {
    auto m = db_->Repo()->GetByID(Bg(), result->InsightIDs[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Content, "fact number " + std::to_string(i));
    EXPECT_EQ(m->MemoryType, "insight");
  }
}

// Covers three shapes: a message that is nothing but a block disappears together with its role, a
// block before other text goes along with the line break after it, and an unclosed tag takes the
// rest of the message with it.
TEST_P(IngestIT, RemovesInjectedMemoriesBeforeExtraction) {
  IngestRequest req;
  req.Messages = {{"system", "<relevant-memories>\n- lives in Oslo\n</relevant-memories>"},
                  {"user", "<relevant-memories>- likes tea</relevant-memories>\nI moved to Bergen."},
                  {"assistant", "Noted <relevant-memories>unclosed"}};
  // No facts means no second model call, and the run still counts as complete.
  llm_->Push(R"({"facts": []})");
  auto result = Service()->Ingest(Bg(), "agent-name", req);
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->Status, "complete");
  EXPECT_EQ(result->MemoriesChanged, 0);
  const auto calls = llm_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].json);
  EXPECT_EQ(calls[0].system, kExtractionSystemPrompt);
  EXPECT_EQ(calls[0].user, std::string(kExtractionPrefix) + "User: I moved to Bergen.\n\nAssistant: Noted");
}

// Separates what the caller sees as an error, namely bad input, from what comes back as a result
// with status "failed", namely a model that cannot be used.
TEST_P(IngestIT, InputsModesAndExtractionFailures) {
  // Input errors come back as errors, in raw mode too.
  IngestRequest empty;
  empty.Mode = "raw";
  auto r = Service()->Ingest(Bg(), "a", empty);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), domain::ErrValidation));
  EXPECT_EQ(r.error().Message(), "messages: required");
  IngestRequest fast = Conversation("x");
  fast.Mode = "fast";
  r = Service()->Ingest(Bg(), "a", fast);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mode: unsupported mode \"fast\"");

  // "smart" without a model stores the conversation as one raw memory.
  r = Service(nullptr, false)->Ingest(Bg(), "agent-name", Conversation("I moved to Bergen."));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->InsightIDs.size(), 1u);
  auto raw = db_->Repo()->GetByID(Bg(), r->InsightIDs[0]);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Content, "User: I moved to Bergen.\n\nAssistant: Noted.");
  EXPECT_EQ(raw->MemoryType, "insight");
  EXPECT_EQ(raw->AgentID, "agent-a");
  EXPECT_EQ(raw->SessionID, "session-1");
  EXPECT_TRUE(raw->Tags.empty());

  // An extraction answer that is not JSON twice fails the run, without error.
  llm_->Push("no");
  // Two answers are needed, as the first unusable one is followed by a retry.
  llm_->Push("still no");
  // This capture stays active for both failing runs, which is why the second check takes the last
  // matching line.
  LogCapture logs;
  r = Service()->Ingest(Bg(), "agent-name", Conversation("x"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(r->Warnings, 0);
  const auto failed = logs.Lines("insight extraction failed");
  ASSERT_EQ(failed.size(), 1u);
  // Finding the text at position 0 means "starts with". The parser's own wording after it is left
  // open.
  EXPECT_EQ(failed[0].Attr("err").rfind("extract facts: extraction parse after retry: invalid JSON: ", 0), 0u)
      << failed[0].Attr("err");

  // A model call that fails.
  llm_->PushError("llm http 500: down");
  r = Service()->Ingest(Bg(), "agent-name", Conversation("x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(logs.Lines("insight extraction failed").back().Attr("err"),
            "extract facts: extraction LLM call: llm http 500: down");
}

// Each item gets an extraction call of its own, so one failure costs only that item: it adds a
// warning and lowers the status.
TEST_P(IngestIT, ReconcileContentCountsExtractionFailures) {
  // The second item's extraction fails; the first item's fact is written.
  llm_->Push(R"({"facts": ["Alice keeps bees"]})");
  llm_->PushError("timeout");
  auto r = Service()->ReconcileContent(Bg(), "agent-name", "agent-a", "", {"  Alice keeps bees  ", "  ", "other"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, "partial");
  EXPECT_EQ(r->Warnings, 1);
  EXPECT_EQ(r->MemoriesChanged, 1);
  auto calls = llm_->Calls();
  // Both calls are extractions. Nothing was stored before, so the new fact is added without a
  // reconciliation call.
  ASSERT_EQ(calls.size(), 2u) << "the blank item is skipped";
  EXPECT_EQ(calls[0].user, std::string(kExtractionPrefix) + "User: Alice keeps bees");

  llm_->PushError("timeout");
  llm_->PushError("timeout");
  // When no item could be extracted the status drops from "partial" to "failed", but the call
  // itself still succeeds.
  r = Service()->ReconcileContent(Bg(), "agent-name", "agent-a", "", {"a", "b"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "failed");
  EXPECT_EQ(r->Warnings, 2);

  r = Service()->ReconcileContent(Bg(), "agent-name", "agent-a", "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "content: required");
  // Ingest falls back to a raw memory without a model; this entry point refuses instead.
  r = Service(nullptr, false)->ReconcileContent(Bg(), "agent-name", "agent-a", "", {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "llm: LLM is required for reconciliation");
}

INSTANTIATE_TEST_SUITE_P(Backends, IngestIT, ::testing::Values(testing::kPostgresBackend, testing::kMariaDBBackend),
                         BackendName);

// The length limits of the pipeline, at their boundaries, in code points.
class IngestLimitsIT : public IngestIT {};

// The texts use characters of two and three bytes, so a limit counted in bytes would cut far too
// early and fail here.
TEST_P(IngestLimitsIT, CutsTextsAtTheirLimits) {
  const std::string e = "\xC3\xA9";  // two bytes, one code point
  // The formatted conversation: "User: " and 999,994 characters is exactly
  // the limit; one more is cut.
  for (const std::size_t extra : {0u, 1u}) {
    llm_->Push(R"({"facts": []})");
    IngestRequest req;
    req.Messages = {{"user", Repeat(e, 999'994 + extra)}};
    ASSERT_TRUE(Service()->Ingest(Bg(), "a", req));
  }
  auto calls = llm_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The strings are compared inside EXPECT_TRUE because EXPECT_EQ would print about two megabytes
  // on a mismatch.
  EXPECT_TRUE(calls[0].user == kExtractionPrefix + ("User: " + Repeat(e, 999'994))) << "at the limit: unchanged";
  EXPECT_TRUE(calls[1].user == kExtractionPrefix + ("User: " + Repeat(e, 999'994) + "..."));

  // One content item of ReconcileContent: 32,000 characters.
  const std::string han = "\xE4\xB8\xAD";
  llm_->Push(R"({"facts": []})");
  llm_->Push(R"({"facts": []})");
  // Here the limit applies to the item alone: 32,000 characters survive behind "User: ", whereas
  // in the conversation above the role label is part of the million.
  ASSERT_TRUE(Service()->ReconcileContent(Bg(), "a", "a", "", {Repeat(han, 32'000), Repeat(han, 32'001)}));
  calls = llm_->Calls();
  // The model was not replaced, so the two calls from above are still in front and the new ones
  // are numbers 2 and 3.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[2].user == kExtractionPrefix + ("User: " + Repeat(han, 32'000)));
  EXPECT_TRUE(calls[3].user == kExtractionPrefix + ("User: " + Repeat(han, 32'000) + "..."));

  // A raw memory: 200,000 characters.
  for (const std::size_t extra : {0u, 1u}) {
    IngestRequest req;
    req.Mode = "raw";
    // "User: " takes 6 of the 200,000 characters, hence 199,994. Raw mode asks no model, so no
    // answer is queued.
    req.Messages = {{"user", Repeat(e, 199'994 + extra)}};
    auto r = Service()->Ingest(Bg(), "a", req);
    ASSERT_TRUE(r) << r.error().Message();
    auto m = db_->Repo()->GetByID(Bg(), r->InsightIDs.at(0));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->Content == "User: " + Repeat(e, 199'994) + (extra ? "..." : "")) << extra;
  }
}

// A class of its own lets these cases run on one backend while the rest of the fixture is reused.
INSTANTIATE_TEST_SUITE_P(Postgres, IngestLimitsIT, ::testing::Values(testing::kPostgresBackend),
                         BackendName);

}  // namespace
}  // namespace ovrin::service
