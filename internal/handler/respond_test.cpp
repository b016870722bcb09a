/*
 * Checks the path from an error to the bytes a client receives, and from a body to a decoded
 * value. Handlers write into a plain ResponseWriter, so no router or network takes part, and a
 * Recorder given as the logger shows whether an error was logged. The decoding test feeds its
 * failures back into handleError to join the two halves.
 */
#include "internal/handler/respond.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/log/log.hpp"

namespace ovrin::handler {
namespace {

// Collects the process log's records by message.
class Recorder final : public log::Handler {
 public:
  [[nodiscard]] bool Enabled(log::Level) const override { return true; }
  void Handle(const log::Record& r) override { messages.emplace_back(r.message); }
  std::vector<std::string> messages;
};

TEST(HandleErrorTest, MapsTheErrorChainToStatusAndBody) {
  struct Case {
    const char* name;
    errors::Error err;
    int status;
    const char* body;
    // True just for the internal error, whose details must reach the log and not the body.
    bool logged;
  };
  // The wrapped message already ends in "duplicate key" and classifyError puts the same words in
  // front, so the expected body has them twice, with the memory's context between.
  const errors::Error dupChain =
      errors::Wrap("bulk insert memory 7f0c", domain::ErrDuplicateKey);
  const Case cases[] = {
      {"not found", errors::Wrap("get memory", domain::ErrNotFound), 404, R"({"error":"get memory: not found"})",
       false},
      {"write conflict before conflict", errors::Wrap("update", domain::ErrWriteConflict), 503,
       R"({"error":"update: write conflict, retry"})", false},
      {"conflict", domain::ErrConflict, 409, R"({"error":"version conflict"})", false},
      {"duplicate key names the whole chain", dupChain, 409,
       R"({"error":"duplicate key: bulk insert memory 7f0c: duplicate key"})", false},
      {"validation with field", domain::NewValidationError("content", "content or messages required"), 400,
       R"({"error":"content: content or messages required"})", false},
      {"validation escapes html", domain::NewValidationError("", "<b> & more"), 400,
       R"({"error":"\u003cb\u003e \u0026 more"})", false},
      {"anything else is hidden", errors::Error("dial tcp 10.0.0.5: password=hunter2"), 500,
       R"({"error":"internal server error"})", true},
  };
  // Each case gets its own recorder and response, so neither log records nor headers carry over to
  // the next.
  for (const Case& c : cases) {
    auto rec = std::make_shared<Recorder>();
    http::ResponseWriter w;
    handleError(w, c.err, log::Logger(rec));
    EXPECT_EQ(w.Status(), c.status) << c.name;
    // The added line break is the one respond writes after a value.
    EXPECT_EQ(w.BodyView(), std::string(c.body) + "\n") << c.name;
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(rec->messages.size(), c.logged ? 1U : 0U) << c.name;
  }
}

struct Body {
  std::string Content;
};
// The unnamed pointer serves only to select the overload by type. The schema is a function-local
// static, built on the first call, so the returned reference stays valid.
const json::Schema<Body>& JsonSchema(const Body*) {
  static const auto s = json::Schema<Body>().Field("content", &Body::Content);
  return s;
}

TEST(DecodeTest, FailuresAreValidationErrorsThatAnswer400) {
  struct Case {
    const char* body;
    bool ok;
    const char* content;
  };
  // An empty body and a cut-off object fail like a value of the wrong type does. Junk after the
  // first complete value is no failure, as decoding stops there.
  const Case cases[] = {
      {R"({"Content":"x"})", true, "x"},           // keys match without regard to case
      {R"({"content":"a"} trailing junk)", true, "a"},  // only the first value is read
      {"", false, ""},
      {"{", false, ""},
      {R"({"content":5})", false, ""},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.body = c.body;
    Body b;
    const auto st = decode(r, b);
    EXPECT_EQ(st.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(b.Content, c.content);
      // A successful decode has no error, so the checks below, which read st.error(), must be
      // skipped.
      continue;
    }
    EXPECT_TRUE(errors::Is(st.error(), domain::ErrValidation)) << c.body;
    EXPECT_TRUE(st.error().Message().starts_with("invalid JSON: ")) << st.error().Message();
    http::ResponseWriter w;
    // Passes the decode error on as an endpoint would, to show that the validation kind survives
    // and selects 400.
    handleError(w, st.error(), log::Logger(std::make_shared<Recorder>()));
    EXPECT_EQ(w.Status(), 400);
  }
}

// respond returns before its line break when no value is given, so the body is empty and not "\n".
// The content type is set all the same.
TEST(RespondTest, WithoutValueSetsTypeAndWritesNoBody) {
  http::ResponseWriter w;
  respond(w, 204);
  EXPECT_EQ(w.Status(), 204);
  EXPECT_EQ(w.BodyView(), "");
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace ovrin::handler
