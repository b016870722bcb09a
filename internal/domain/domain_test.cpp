/*
 * Pins the JSON text of the domain records, the behaviour of wrapped errors and the masking of
 * tenant IDs. The record tests fill a struct, serialise it through ToJSON and compare the whole
 * text, so a renamed, reordered, added or leaked key fails them. The error tests wrap shared error
 * values and check that both the message and the identity survive.
 */
#include <gtest/gtest.h>

#include "internal/domain/errors.hpp"
#include "internal/domain/types.hpp"

namespace ovrin::domain {
namespace {

// The type of the record picks the WriteJSON overload. The writer's status is checked with EXPECT
// because ASSERT needs a function returning void.
std::string ToJSON(const auto& record) {
  std::string out;
  json::Writer w(out);
  WriteJSON(w, record);
  EXPECT_TRUE(w.Status());
  return out;
}

// Sets just the fields that are always written, so the optional ones stay empty and their keys
// must be absent. One timestamp has a fraction and the other has none, to cover both output forms.
Memory BareMemory() {
  Memory m;
  m.ID = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";
  m.Content = "likes <green> tea & rice";
  m.MemoryType = std::string(kTypeInsight);
  m.State = std::string(kStateActive);
  m.Version = 1;
  m.CreatedAt = *timeutil::ParseRFC3339("2026-12-14T05:11:23.5Z");
  m.UpdatedAt = *timeutil::ParseRFC3339("2026-12-14T05:11:23Z");
  return m;
}

TEST(Records, MemoryJSON) {
  const std::string head =
      R"({"id":"6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b","content":"likes \u003cgreen\u003e tea \u0026 rice","memory_type":"insight",)";
  const std::string times = R"("created_at":"2026-12-14T05:11:23.5Z","updated_at":"2026-12-14T05:11:23Z")";

  struct Case {
    const char* name;
    void (*fill)(Memory&);
    std::string want;
  };
  // A score of 0.0 is present and therefore written, unlike an unset one. In the last row the
  // metadata loses its spaces and newline but keeps 1.50 digit for digit, and the < and > in its
  // string are escaped.
  const Case cases[] = {
      {"bare memory has exactly the required keys", [](Memory&) {},
       head + R"("state":"active","version":1,)" + times + "}"},
      {"zero score is still written", [](Memory& m) { m.Score = 0.0; },
       head + R"("state":"active","version":1,)" + times + R"(,"score":0})"},
      {"every optional field, in field order",
       [](Memory& m) {
         m.Source = "agent-a";
         m.Tags = {"x", "y"};
         m.Metadata.text = "{ \"n\": 1.50,\n \"s\": \"<b>\" }";
         // Filled in to prove that it is left out: the expected text has no key for it.
         m.Embedding = {0.5f, 0.25f};
         m.AgentID = "agent-a";
         m.SessionID = "s1";
         m.UpdatedBy = "agent-b";
         m.SupersededBy = "next";
         m.Score = 0.875;
         m.RelativeAge = "2 days ago";
       },
       head +
           R"("source":"agent-a","tags":["x","y"],"metadata":{"n":1.50,"s":"\u003cb\u003e"},"agent_id":"agent-a","session_id":"s1","updated_by":"agent-b","superseded_by":"next","state":"active","version":1,)" +
           times + R"(,"score":0.875,"relative_age":"2 days ago"})"},
  };
  for (const auto& c : cases) {
    // A new memory for each row, so fields filled by one row do not reach the next.
    Memory m = BareMemory();
    c.fill(m);
    EXPECT_EQ(ToJSON(m), c.want) << c.name;
  }
}

// The hidden fields are given values on purpose, since an empty one could be missing merely for
// being empty. Timestamps left unset appear as year 1, and the unset cluster ID has no key.
TEST(Records, TenantAndTaskHideWhatNeverLeavesTheService) {
  Tenant t;
  t.ID = "t1";
  t.Name = "Default Space";
  t.DBHost = "db.internal";
  t.DBPassword = "s3cret";
  t.ClaimURL = "https://claim";
  t.ClaimExpiresAt = timeutil::Time::Now();
  t.Provider = "mysql";
  t.Status = std::string(kTenantActive);
  t.SchemaVersion = 1;
  EXPECT_EQ(ToJSON(t),
            R"({"id":"t1","name":"Default Space","provider":"mysql","status":"active","schema_version":1,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");

  UploadTask task;
  task.TaskID = "k1";
  task.TenantID = "t1";
  task.FileName = "a.json";
  task.FilePath = "/srv/uploads/t1/a.json";
  task.FileType = std::string(kFileMemory);
  task.Status = std::string(kTaskFailed);
  task.ErrorMsg = "bad line";
  EXPECT_EQ(ToJSON(task),
            R"({"task_id":"k1","tenant_id":"t1","file_name":"a.json","file_type":"memory","total_chunks":0,"done_chunks":0,"status":"failed","error_msg":"bad line","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(Errors, ChainsAndValidation) {
  struct Case {
    errors::Error err;
    // Points at the shared error value itself, so that the inner loop can skip it by comparing
    // addresses.
    const errors::Error* is;
    std::string message;
  };
  const Case cases[] = {
      {errors::Wrap("get memory", errors::Wrap("query", ErrNotFound)), &ErrNotFound,
       "get memory: query: not found"},
      {NewValidationError("", "request body required"), &ErrValidation, "request body required"},
      {errors::Wrap("create memory", NewValidationError("content", "too long (max 50000)")),
       &ErrValidation, "create memory: content: too long (max 50000)"},
      {errors::Wrap("bulk insert memory m1", ErrDuplicateKey), &ErrDuplicateKey,
       "bulk insert memory m1: duplicate key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.message);
    EXPECT_TRUE(errors::Is(c.err, *c.is)) << c.message;
    // Matching the right value is not enough: an error must not count as one of the others, or
    // callers would choose the wrong outcome.
    for (const auto* other : {&ErrNotFound, &ErrConflict, &ErrDuplicateKey, &ErrValidation,
                              &ErrWriteConflict}) {
      if (other != c.is) {
        EXPECT_FALSE(errors::Is(c.err, *other)) << c.message;
      }
    }
  }
  const auto wrapped = errors::Wrap("update", NewValidationError("tags", "too many"));
  // The detail is found through the outer wrap. The assertion comes first because the next lines
  // dereference the pointer.
  ASSERT_NE(wrapped.As<ValidationError>(), nullptr);
  EXPECT_EQ(wrapped.As<ValidationError>()->Field, "tags");
  EXPECT_EQ(wrapped.As<ValidationError>()->Message, "too many");
  EXPECT_EQ(ErrWriteConflict.Message(), "write conflict, retry");
  EXPECT_EQ(ErrConflict.Message(), "version conflict");
}

}  // namespace
}  // namespace ovrin::domain

namespace ovrin::domain {
namespace {

TEST(LoggableTenantIDTest, ShowsOnlyAPrefixOfLongIDs) {
  EXPECT_EQ(LoggableTenantID("ovrin-b709135cb3dd382af20a5fc56dd62a"), "ovri***");
  // Exactly eight characters, the longest ID that is hidden completely.
  EXPECT_EQ(LoggableTenantID("short-id"), "***");
  EXPECT_EQ(LoggableTenantID(""), "***");
}

}  // namespace
}  // namespace ovrin::domain
