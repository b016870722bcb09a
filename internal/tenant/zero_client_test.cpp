/*
 * Runs CreateInstance against a scripted HTTP fake and checks the request it sends, what it makes
 * of each answer, and how a time-out or a cancellation ends it. One fake serves the whole suite
 * and is reset before each test. Table cases script an answer, make one call with a fresh client,
 * then compare either the error text or the fields of the instance. The malformed URL test needs
 * no fake, because its call fails before anything is sent.
 */
#include "internal/tenant/zero_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "tests/support/zero_fake.hpp"

namespace ovrin::tenant {
namespace {

using namespace std::chrono_literals;
using testing::ZeroFake;

// The offset in expiresAt matters: 05:06:07+02:00 is 03:06:07Z, the form the table expects. The
// "unknown" member shows that the decoder skips what it does not read.
constexpr std::string_view kComplete = R"({"instance": {
    "id": "inst-1", "expiresAt": "2027-03-04T05:06:07+02:00", "unknown": [1, 2],
    "connection": {"host": "gw.example", "port": 4000, "username": "u.root", "password": "pw"},
    "claimInfo": {"claimUrl": "https://claim.example/inst-1"}}})";

class ZeroClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<ZeroFake>(); }
  static void TearDownTestSuite() { fake_.reset(); }
  // A fatal failure here keeps the test body from running, so a fake that did not start is
  // reported once per test.
  void SetUp() override {
    ASSERT_TRUE(fake_->Running());
    fake_->Reset();
  }
  static http::ClientOptions HTTP(std::chrono::milliseconds timeout = 20s) {
    http::ClientOptions o;
    o.timeout = timeout;
    return o;
  }
  // A scripted answer as the fake's JSON: status and raw body.
  static std::string Answer(int status, std::string_view body, std::string_view extra = "") {
    // A raw line break is not allowed inside a JSON string. Those in kComplete stand between
    // tokens, so a space in their place leaves the same document. Other control characters pass
    // through unescaped, so bodies must not contain them.
    std::string quoted;
    for (char c : body) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c == '\n' ? ' ' : c;
    }
    // The extra text is spliced in as it stands after the body member, so it must begin with a
    // comma.
    return "[{\"status\": " + std::to_string(status) + ", \"body\": \"" + quoted + "\"" + std::string(extra) + "}]";
  }

  static std::unique_ptr<ZeroFake> fake_;
};

std::unique_ptr<ZeroFake> ZeroClientTest::fake_;

TEST_F(ZeroClientTest, PostsTheTagToOneInstancesPathWhateverTheTrailingSlashes) {
  for (const std::string suffix : {"/v1alpha1", "/v1alpha1/", "/v1alpha1//"}) {
    SCOPED_TRACE(suffix);
    // Without this reset the requests of earlier suffixes would count towards the one expected
    // below.
    fake_->Reset();
    ZeroClient client(fake_->URL() + suffix, HTTP());
    auto got = client.CreateInstance(ctx::Context::Background(), "nimbs");
    ASSERT_TRUE(got) << got.error().Message();
    const auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/v1alpha1/instances");
    EXPECT_EQ(reqs[0].body, R"({"tag":"nimbs"})");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  }
}

TEST_F(ZeroClientTest, AnswersBecomeInstancesOrTheirFailureMessages) {
  // The client quotes at most 1024 bytes of an error body: of these 5000 bytes, the message must
  // hold every 'e' and no 'z'.
  const std::string excerpt(1024, 'e');
  const std::string big = excerpt + std::string(5000 - 1024, 'z');
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds timeout;
    std::string want_error;  // empty: success
    std::optional<std::string> want_expiry;
  };
  // The 300ms time-outs lie well below the fake's 5000 ms delays. Where the delay holds back only
  // the body, the status has already arrived, so the message says "read response" instead of
  // "request failed".
  const std::vector<Case> cases = {
      {"201 complete", Answer(201, kComplete), 20s, "", "2027-03-04T03:06:07Z"},
      {"200 complete", Answer(200, kComplete), 20s, "", "2027-03-04T03:06:07Z"},
      {"no expiresAt", Answer(201, R"({"instance": {"id": "i", "connection": {"port": 1}}})"), 20s, "",
       std::nullopt},
      {"bare date", Answer(201, R"({"instance": {"id": "i", "expiresAt": "2027-03-04"}})"), 20s, "", std::nullopt},
      {"500 with a long body", Answer(500, big), 20s, "zero api create instance: status 500: " + excerpt, {}},
      {"404 short body", Answer(404, "no route"), 20s, "zero api create instance: status 404: no route", {}},
      {"2xx not JSON", Answer(200, "<html>ok</html>"), 20s, "zero api create instance: decode response: ", {}},
      {"2xx empty", Answer(201, ""), 20s, "zero api create instance: decode response: ", {}},
      {"port as text", Answer(201, R"({"instance": {"id": "i", "connection": {"port": "4000"}}})"), 20s,
       "zero api create instance: decode response: ", {}},
      {"no answer in time", Answer(201, kComplete, R"(, "delay_ms": 5000)"), 300ms,
       "zero api create instance: request failed: POST ", {}},
      {"body cut off by the time-out", Answer(201, kComplete, R"(, "body_delay_ms": 5000)"), 300ms,
       "zero api create instance: read response: POST ", {}},
      {"connection dropped", R"([{"close": true}])", 20s, "zero api create instance: request failed: POST ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    fake_->Script(c.script);
    ZeroClient client(fake_->URL() + "/v1alpha1", HTTP(c.timeout));
    auto got = client.CreateInstance(ctx::Context::Background(), "nimbs");
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      const std::string& msg = got.error().Message();
      // These endings mark a prefix, since the text after them comes from the underlying error.
      // Any other expectation must match whole.
      if (c.want_error.ends_with(": ") || c.want_error.ends_with("POST ")) {
        EXPECT_TRUE(msg.starts_with(c.want_error)) << msg;
        EXPECT_NE(got.error().Cause(), nullptr) << "the underlying error stays reachable";
      } else {
        EXPECT_EQ(msg, c.want_error);
      }
      // The short time-out doubles as the mark of a case that must time out; a dropped connection
      // must not pass for one.
      EXPECT_EQ(got.error().As<http::TimeoutError>() != nullptr, c.timeout < 1s) << msg;
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want_expiry) {
      ASSERT_TRUE(got->ClaimExpiresAt.has_value());
      EXPECT_EQ(timeutil::FormatRFC3339Nano(*got->ClaimExpiresAt), *c.want_expiry);
      EXPECT_EQ(got->ID, "inst-1");
      EXPECT_EQ(got->Host, "gw.example");
      EXPECT_EQ(got->Port, 4000);
      EXPECT_EQ(got->Username, "u.root");
      EXPECT_EQ(got->Password, "pw");
      EXPECT_EQ(got->ClaimURL, "https://claim.example/inst-1");
    } else {
      EXPECT_FALSE(got->ClaimExpiresAt.has_value());
      EXPECT_EQ(got->ID, "i");
    }
  }
}

TEST_F(ZeroClientTest, CancellingTheContextEndsTheCallPromptly) {
  fake_->Script(Answer(201, kComplete, R"(, "delay_ms": 20000)"));
  // Both the 60s time-out and the fake's 20 s delay exceed the 15s checked below, so only the
  // cancellation can end the call that early.
  ZeroClient client(fake_->URL(), HTTP(60s));
  auto cancelable = ctx::WithCancel(ctx::Context::Background());
  std::thread canceller([&] {
    fake_->WaitRequests(1);
    cancelable.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = client.CreateInstance(cancelable.context, "nimbs");
  // Joined before the assertions: ASSERT_FALSE may return early, and destroying a joinable thread
  // terminates the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("zero api create instance: request failed: "))
      << got.error().Message();
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrCanceled));
}

TEST(ZeroClient, AMalformedBaseURLFailsToBuildTheRequest) {
  ZeroClient client("not a url", {});
  auto got = client.CreateInstance(ctx::Context::Background(), "nimbs");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("zero api create instance: build request: "))
      << got.error().Message();
}

}  // namespace
}  // namespace ovrin::tenant
