/*
 * Runs CreateWithRetry against an in-memory repository that plays a script of outcomes, so that
 * lost connections and lost answers can be staged without a database. Each test then compares the
 * returned status with the number of Create calls and, where it matters, the rows left behind. The
 * central question is whether a failure that hid a commit is told apart from an ID that someone
 * else holds. The last test feeds errors straight to transientStoreFailure, which decides whether
 * a retry happens at all.
 */
#include "internal/service/store_retry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/domain/errors.hpp"
#include "internal/platform/sql/errors.hpp"
#include "tests/support/unused_memory_repo.hpp"

namespace ovrin::service {
namespace {

using namespace std::chrono_literals;
using repository::Result;
using repository::Status;

// Whether a row is kept and whether the caller sees an error vary separately here;
// kStoredAnswerLost does both.
enum class Outcome {
  kStored,
  kLinkFailure,         // nothing stored, the connection failed
  kStoredAnswerLost,    // committed, then the connection failed before the answer
  kRefused,             // the server refused the row (a check constraint)
  kLinkFailureAnotherTakesID,  // nothing stored, and another writer takes the ID meanwhile
};

// Carries a MySQL error number of 0, so only the SQLSTATE can make the error transient. The
// message is built first because state is moved from afterwards.
errors::Error serverError(std::string state) {
  const std::string message = "ERROR: refused (SQLSTATE " + state + ")";
  return errors::Error::WithDetail(message, sql::ServerError{std::move(state), 0, message});
}

// Creates as scripted, one outcome per call (the last repeats); remembers
// the contents it stored by ID and refuses a taken ID as the databases do.
class ScriptedRepo final : public testing::UnusedMemoryRepo {
 public:
  // The script must hold at least one outcome, as Create indexes up to its last element.
  explicit ScriptedRepo(std::vector<Outcome> script) : script_(std::move(script)) {}
  std::map<std::string, std::string> stored;
  // Counts Create calls alone, including those refused for a taken ID; reads through GetByID are
  // not counted.
  int calls = 0;

  Status Create(const ctx::Context&, const domain::Memory& m) override {
    // A script of two outcomes is read at positions 0, 1, 1, 1 and so on.
    const Outcome o = script_[std::min(static_cast<std::size_t>(calls++), script_.size() - 1)];
    // Comes before the scripted outcome, as a taken ID wins over it: after kStoredAnswerLost, a
    // scripted kStored still yields a duplicate key, which sends CreateWithRetry to read the row
    // back.
    if (stored.contains(m.ID)) return errors::Fail(errors::Wrap("create memory", domain::ErrDuplicateKey));
    switch (o) {
      case Outcome::kStored:
        stored[m.ID] = m.Content;
        return {};
      case Outcome::kStoredAnswerLost:
        stored[m.ID] = m.Content;
        return errors::Fail(errors::Wrap("create memory", errors::Error("postgres: server closed the connection")));
      case Outcome::kLinkFailure:
        // A plain error without a ServerError inside is what transientStoreFailure takes for a
        // connection that gave no answer.
        return errors::Fail(errors::Wrap("create memory", errors::Error("postgres: connection refused")));
      case Outcome::kLinkFailureAnotherTakesID:
        stored[m.ID] = "coffee";
        return errors::Fail(errors::Wrap("create memory", errors::Error("postgres: connection refused")));
      case Outcome::kRefused:
        return errors::Fail(errors::Wrap("create memory", serverError("23514")));
    }
    return {};
  }

  // Serves the read-back after a duplicate key. The agent ID stays at its default, as in the
  // memories the tests send, so the comparison turns on the content alone.
  Result<domain::Memory> GetByID(const ctx::Context&, std::string_view id) override {
    auto it = stored.find(std::string(id));
    if (it == stored.end()) return errors::Fail(domain::ErrNotFound);
    domain::Memory m;
    m.ID = it->first;
    m.Content = it->second;
    return m;
  }

 private:
  std::vector<Outcome> script_;
};

TEST(CreateWithRetry, StoresEachAcceptedWriteOnceThroughConnectionFailures) {
  using enum Outcome;
  struct Case {
    const char* name;
    std::vector<Outcome> script;
    bool ok;
    int calls;  // -1: bounded by the time limit, more than one
  };
  const Case cases[] = {
      {"stored at once", {kStored}, true, 1},
      {"two link failures, then stored", {kLinkFailure, kLinkFailure, kStored}, true, 3},
      {"committed but the answer was lost: the retry finds it", {kStoredAnswerLost, kStored}, true, 2},
      {"a row the server refuses is not asked again", {kRefused}, false, 1},
      {"a database that never comes back: given up", {kLinkFailure}, false, -1},
  };
  // Pauses run 1, 2, 4, 8, 16 and then 20 ms, until the next one would end past 200 ms. How many
  // attempts fit depends on timing, hence the -1 in the table.
  const StoreRetry retry{.within = 200ms, .firstPause = 1ms, .maxPause = 20ms};
  for (const Case& c : cases) {
    ScriptedRepo repo(c.script);
    domain::Memory m;
    m.ID = "m-1";
    m.Content = "tea";
    const auto st = CreateWithRetry(ctx::Context::Background(), repo, m, retry);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (c.calls >= 0) {
      EXPECT_EQ(repo.calls, c.calls) << c.name;
    } else {
      EXPECT_GT(repo.calls, 1) << c.name;
    }
    // A reported success must leave the row behind, and a reported failure must not.
    EXPECT_EQ(repo.stored.count("m-1"), c.ok ? 1u : 0u) << c.name;
  }
}

TEST(CreateWithRetry, AnIDFoundTakenCountsAsStoredOnlyWhenAnEarlierAttemptMayHaveStoredThisContent) {
  using enum Outcome;
  using enum EarlierAttempt;
  const struct {
    const char* name;
    std::vector<Outcome> script;
    // Matters for the first attempt only; after a transient failure of its own, CreateWithRetry
    // suspects a hidden commit anyway.
    EarlierAttempt earlier;
    const char* already;  // content stored under the ID before the call; null: none
    bool ok;
    // A lost commit that is recognised takes one call, because the read-back settles it without
    // another insert.
    int calls;
  } cases[] = {
      {"taken at the first attempt, nothing tried before", {kStored}, kNone, "tea", false, 1},
      {"a caller's lost commit of this content", {kStored}, kMayHaveStored, "tea", true, 1},
      {"a caller's lost commit, but another content under the ID", {kStored}, kMayHaveStored, "coffee", false, 1},
      {"its own lost link, then another content under the ID", {kLinkFailureAnotherTakesID, kStored}, kNone,
       nullptr, false, 2},
  };
  for (const auto& c : cases) {
    ScriptedRepo repo(c.script);
    if (c.already != nullptr) repo.stored["m-1"] = c.already;
    domain::Memory m;
    m.ID = "m-1";
    m.Content = "tea";
    // The limit of 10 s is far longer than these cases need, so the outcome comes from the row
    // found and not from the clock.
    const auto st =
        CreateWithRetry(ctx::Context::Background(), repo, m, {.within = 10s, .firstPause = 1ms}, c.earlier);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(st.error(), domain::ErrDuplicateKey)) << c.name;
    }
    EXPECT_EQ(repo.calls, c.calls) << c.name;
  }
}

TEST(CreateWithRetry, StopsWhenItsContextEnds) {
  ScriptedRepo repo({Outcome::kLinkFailure});
  auto cancelled = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the call, yet Create still runs once, since the context is looked at only
  // after a failed attempt. Without that check the retries could go on for the full hour.
  cancelled.cancel();
  domain::Memory m;
  m.ID = "m-1";
  EXPECT_FALSE(CreateWithRetry(cancelled.context, repo, m, {.within = 1h}));
  EXPECT_EQ(repo.calls, 1);
}

TEST(TransientStoreFailure, TellsALostConnectionFromARefusedRow) {
  const struct {
    errors::Error err;
    bool transient;
  } cases[] = {
      {errors::Error("postgres: server closed the connection unexpectedly"), true},
      {serverError("57P01"), true},  // terminating connection due to administrator command
      {serverError("57P03"), true},  // the database system is starting up
      {serverError("08006"), true},
      {serverError("40P01"), true},
      {serverError("23505"), false},
      {serverError("22P02"), false},
      {errors::Wrap("create memory", domain::ErrDuplicateKey), false},
      {errors::Wrap("create memory", ctx::ErrCanceled), false},
      {errors::Wrap("create memory", sql::ErrDBClosed), false},
      {errors::Error::WithDetail("Error 2013", sql::ServerError{"HY000", 2013, "lost connection"}), true},
      {errors::Error::WithDetail("Error 1406", sql::ServerError{"22001", 1406, "data too long"}), false},
  };
  // The wrapped errors must be recognised through their wrapping. For the two MySQL errors the
  // SQLSTATE is not a transient one, so the number decides: 2013 is retried, 1406 is not.
  for (const auto& c : cases) EXPECT_EQ(transientStoreFailure(c.err), c.transient) << c.err.Message();
}

}  // namespace
}  // namespace ovrin::service
