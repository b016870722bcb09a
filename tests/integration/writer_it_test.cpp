// The one way in for accepted writes, against a real tenant database: a
// waiter reads what the write returned and its receipt agrees, whichever
// path the write takes; a write there is no room for keeps neither a
// receipt nor its share of the budget.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "internal/service/tenant_services.hpp"
#include "internal/service/writes/writer.hpp"
#include "tests/support/memory_db.hpp"

namespace ovrin::service::writes {
namespace {

using testing::MemoryDB;

constexpr char kTenant[] = "t1";

// Each test gets a new fixture object, so SetUp gives it a database and services of its own and
// neither test sees rows the other wrote.
class WriterIT : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro introduces dsn, which the next line reads, so it has to come first.
    OVRIN_REQUIRE_TEST_SERVICE(dsn, testing::kPostgresBackend.DSNVariable());
    db_ = std::make_unique<MemoryDB>(testing::kPostgresBackend, dsn);
    // With a null embedder and a null LLM client the only outside service behind these writes is
    // the test database.
    svc_ = BuildTenantServices(ctx::Context::Background(),
                               TenantServicesConfig{.backend = testing::kPostgresBackend.repo_backend,
                                                    .embedder = nullptr,
                                                    .llmClient = nullptr,
                                                    .autoModel = "",
                                                    .ftsEnabled = false,
                                                    .ingestMode = "",
                                                    .serviceOptions = {},
                                                    .logger = log::Default()},
                               db_->DB(), kTenant, "t1-handle")
               .services;
  }

  // Declared before svc_, so it is destroyed after it: the fixture drops its hold on the services
  // before the database goes.
  std::unique_ptr<MemoryDB> db_;
  std::shared_ptr<const TenantServices> svc_;
};

// Both builders return the common Write type, so one loop can send either kind through Accept.
Write Content(std::string text) {
  return ContentWrite{.agent = "a", .actor = "a", .content = std::move(text), .tags = {}, .metadata = {}};
}

Write RawIngest(std::string text) {
  IngestWrite w{.actor = "a", .request = {}};
  w.request.AgentID = "a";
  w.request.Mode = "raw";
  w.request.Messages = {{.Role = "user", .Content = std::move(text)}};
  return w;
}

TEST_F(WriterIT, AWaiterReadsTheOutcomeItsReceiptTells) {
  // Room for eight queued writes, while the loop waits for each write before it sends the next, so
  // neither case should be refused for lack of space.
  auto background = std::make_shared<BackgroundWrites>(BackgroundOptions{.workers = 2, .queue_capacity = 8},
                                                       log::Default());
  // With no receipt store and no budget given, the receipt checked below has to come from the
  // accepted handle itself.
  Writer writer({.background = background, .receipts = nullptr, .budget = nullptr, .batches = {}});
  const struct {
    const char* name;
    Write write;
  } cases[] = {{"content, batched", Content("The user keeps bees")},
               {"conversation", RawIngest("My hives are on the roof")}};
  for (const auto& c : cases) {
    auto accepted = writer.Accept(svc_, kTenant, c.write, {.ctx = ctx::Context::Background(),
                                                            .limit = std::chrono::seconds(60)});
    ASSERT_TRUE(accepted) << c.name << ": " << accepted.error().Message();
    // The outcome is read only after this wait; an empty one then means the wait ended without the
    // write having finished.
    accepted->Ready().Wait();
    const auto outcome = accepted->Outcome();
    ASSERT_TRUE(outcome) << c.name << ": the wait ended before the write";
    const auto receipt = accepted->Receipt();
    ASSERT_TRUE(receipt) << c.name;
    EXPECT_EQ(receipt->Status, kWriteDone) << c.name << ": " << receipt->Error;
    // The pointer is null when the outcome holds the other kind, which sends the conversation case
    // to the else branch.
    if (const auto* content = std::get_if<ContentOutcome>(&*outcome)) {
      // Two checks in one: the write succeeded, and the value it returned is not empty, as the
      // next line reads its ID.
      ASSERT_TRUE(*content && content->value()) << c.name;
      EXPECT_EQ(receipt->MemoryID, content->value()->ID) << c.name;
    } else {
      const auto& ingested = std::get<IngestOutcome>(*outcome);
      ASSERT_TRUE(ingested) << c.name << ": " << ingested.error().Message();
      EXPECT_EQ(receipt->IngestStatus, ingested->Status) << c.name;
      EXPECT_EQ(receipt->Added, ingested->Added) << c.name;
    }
  }
  // One memory from each case, 1 + 1 = 2; All lists every state, so an extra archived row would
  // show up too.
  EXPECT_EQ(db_->All().size(), 2U);
}

TEST_F(WriterIT, AWriteWithNoRoomKeepsNoReceiptNorBudget) {
  // One worker held busy and a queue of one already full.
  auto background = std::make_shared<BackgroundWrites>(BackgroundOptions{.workers = 1, .queue_capacity = 1},
                                                       log::Default());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> running;
  // The job takes running by reference, so that promise has to outlive the job's use of it; the
  // shared future is copied in.
  ASSERT_TRUE(background->Submit([&running, released](const ctx::Context&) {
    running.set_value();
    released.wait();
    return true;
  }));
  // Until the worker has taken the first job, that job may still fill the single queue place, and
  // the next Submit could be refused.
  running.get_future().wait();
  ASSERT_TRUE(background->Submit([](const ctx::Context&) { return true; }));

  auto receipts = std::make_shared<WriteReceipts>();
  // 1 << 20 is 1048576 bytes, far more than two short texts, so the total is not what turns these
  // writes away.
  auto budget = WriteBudget::New({.total_bytes = 1 << 20, .tenant_bytes = 0});
  Writer writer({.background = background, .receipts = receipts, .budget = budget, .batches = {}});
  for (const Write& write : {Content("no room for me"), RawIngest("nor for me")}) {
    auto accepted = writer.Accept(svc_, kTenant, write, {});
    ASSERT_FALSE(accepted);
    EXPECT_TRUE(errors::Is(accepted.error(), ErrBusy)) << accepted.error().Message();
  }
  // Checked after both refusals, so anything noted on the way in must have been taken back by the
  // time Accept returned.
  EXPECT_EQ(receipts->Size(), 0U);
  EXPECT_EQ(budget->Held(), 0U);
  // This has to precede Drain: the only worker is blocked on the future, and the queued job cannot
  // run before it is free.
  release.set_value();
  background->Drain(BackgroundWrites::Clock::now() + std::chrono::seconds(30));
}

}  // namespace
}  // namespace ovrin::service::writes
