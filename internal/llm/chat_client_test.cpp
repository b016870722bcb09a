/*
 * Runs the chat client against a local fake endpoint and checks the bytes sent, the answers and
 * error texts returned, the warnings logged and the failure kinds observed. One fake serves the
 * whole fixture and is reset between tests, while each test installs its own log capture as the
 * default logger. A test scripts the fake's answers, makes the call, then compares the recorded
 * requests with what the client returned. Tables hold most cases, so a new one is usually a new
 * row.
 */
#include "internal/llm/chat_client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/log/log.hpp"
#include "tests/support/openai_fake.hpp"

namespace ovrin::llm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::OpenAIFake;

// The warning of a retry without JSON mode, whatever the refusal's status.
bool IsFallbackWarning(std::string_view line) {
  // Only the ends are compared, because the status code between them differs from case to case.
  return line.starts_with("WARN LLM rejected response_format:json_object (HTTP ") &&
         line.ends_with("), retrying without it");
}

// Keeps the default logger's records while a test runs.
class LogCapture final : public log::Handler {
 public:
  // Saves the logger that is the default at construction, so the capture must be built before it
  // is installed.
  LogCapture() : previous_(log::Default()) {}
  [[nodiscard]] bool Enabled(log::Level /*level*/) const override { return true; }
  void Handle(const log::Record& r) override {
    // Each record becomes one line such as "WARN text", with " +attrs" appended if it carries
    // attributes, so that a test can tell a plain warning from one with fields.
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(log::LevelName(r.level)) + " " + std::string(r.message) +
                     (r.attrs.empty() ? "" : " +attrs"));
  }
  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, so the caller can go through it while more records
    // arrive.
    std::lock_guard lock(mu_);
    return lines_;
  }
  log::Logger previous_;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ChatClientTest : public ::testing::Test {
 protected:
  // The server is started once for the suite; SetUp clears its script and recorded requests
  // instead of starting another.
  static void SetUpTestSuite() { fake_ = std::make_unique<OpenAIFake>(); }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(fake_->Running());
    fake_->Reset();
    capture_ = std::make_shared<LogCapture>();
    // Replaces a process-wide setting, which TearDown has to put back for the tests that follow.
    log::SetDefault(log::Logger(capture_));
  }
  void TearDown() override { log::SetDefault(capture_->previous_); }

  // The suffix lets a test vary the end of the base URL while the fake's address stays the same.
  static Config Cfg(std::string base_suffix = "/v1") {
    return Config{.APIKey = "sk-test",
                  .BaseURL = fake_->URL() + base_suffix,
                  .Model = "m",
                  .Temperature = 0.2};
  }
  // The defaults leave ample time and 1 MiB for an answer, so a test that wants a limit reached
  // passes a smaller one.
  static http::ClientOptions HTTP(std::chrono::milliseconds timeout = 20s,
                                  std::size_t max_bytes = std::size_t{1} << 20) {
    http::ClientOptions o;
    o.timeout = timeout;
    o.max_response_bytes = max_bytes;
    return o;
  }
  // Counts since SetUp, not since the last call; tests with several cases compare two readings.
  std::size_t Warnings() {
    std::size_t n = 0;
    for (const auto& l : capture_->Lines()) {
      if (IsFallbackWarning(l)) ++n;
    }
    return n;
  }

  static std::unique_ptr<OpenAIFake> fake_;
  std::shared_ptr<LogCapture> capture_;
};

std::unique_ptr<OpenAIFake> ChatClientTest::fake_;

// The failure kinds an observer was told, one per request ("" for one
// that worked).
struct Observed {
  std::mutex mu;
  std::vector<std::string> kinds;
  // The callback keeps a pointer to this object, so the Observed must outlive every client built
  // from the returned config. Tests declare it before the client.
  Config Into(Config cfg) {
    cfg.Observe = [this](double /*seconds*/, std::string_view failure) {
      std::lock_guard lock(mu);
      // A success arrives as an empty string and is recorded too, so the number of kinds equals
      // the number of requests observed.
      kinds.emplace_back(failure);
    };
    return cfg;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Empties the list while returning it, so each case sees only its own requests.
    return std::exchange(kinds, {});
  }
};

TEST_F(ChatClientTest, RequestsCarryTheBodyKeysInOrderAndTheHeaders) {
  struct Case {
    std::string base_suffix;
    std::string model;
    double temperature;
    bool json_mode;
    std::string want_path;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"/v1//", "", 0, true, "/v1/chat/completions",
       R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"sys \u003cb\u003e \u0026 \"q\""},)"
       R"({"role":"user","content":"héllo\nworld"}],"temperature":0.1,"response_format":{"type":"json_object"}})"},
      {"/v1", "m", -3, false, "/v1/chat/completions",
       R"({"model":"m","messages":[{"role":"system","content":"sys \u003cb\u003e \u0026 \"q\""},)"
       R"({"role":"user","content":"héllo\nworld"}],"temperature":0.1})"},
      {"", "m", 0.7, false, "/chat/completions",
       R"({"model":"m","messages":[{"role":"system","content":"sys \u003cb\u003e \u0026 \"q\""},)"
       R"({"role":"user","content":"héllo\nworld"}],"temperature":0.7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_body);
    fake_->Reset();
    fake_->Script(R"([{"content": "answer"}])");
    // Built directly rather than through New, so that the test's own time-out and size limit
    // apply.
    ChatClient client(Config{"sk-test", fake_->URL() + c.base_suffix, c.model, c.temperature},
                      HTTP());
    auto got =
        c.json_mode
            ? client.CompleteJSON(ctx::Context::Background(), "sys <b> & \"q\"", "héllo\nworld")
            : client.Complete(ctx::Context::Background(), "sys <b> & \"q\"", "héllo\nworld");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "answer");
    const auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, c.want_path);
    // The whole body is compared as text, so a change in key order or number format fails here
    // even if the JSON means the same.
    EXPECT_EQ(reqs[0].body, c.want_body);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  }
}

TEST(ChatClientNew, NeedsAKeyAndFillsDefaults) {
  // The second config has all but the key, which shows that the key alone decides.
  EXPECT_EQ(New(Config{}), nullptr);
  EXPECT_EQ(New(Config{.APIKey = "", .BaseURL = "http://h/v1", .Model = "m", .Temperature = 1}),
            nullptr);

  auto client = New(Config{.APIKey = "k", .BaseURL = "", .Model = "", .Temperature = 0});
  // New returns the interface; the cast reaches the getters that show which settings were applied.
  auto* chat = dynamic_cast<ChatClient*>(client.get());
  ASSERT_NE(chat, nullptr);
  EXPECT_EQ(chat->BaseURL(), kDefaultBaseURL);
  EXPECT_EQ(chat->Model(), "gpt-4o-mini");
  EXPECT_EQ(chat->Temperature(), 0.1);

  auto custom =
      New(Config{.APIKey = "k", .BaseURL = "http://h/v1///", .Model = "x", .Temperature = 0.7});
  auto* c2 = dynamic_cast<ChatClient*>(custom.get());
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->BaseURL(), "http://h/v1");
  EXPECT_EQ(c2->Model(), "x");
  EXPECT_EQ(c2->Temperature(), 0.7);
}

TEST_F(ChatClientTest, AnswersAndTheirFailureTexts) {
  struct Case {
    std::string name;
    bool json_mode;
    std::string answers;
    std::string want;  // the text, or the error message (or its start, ending in "...")
    bool ok;
    std::size_t requests;
    std::size_t warnings;
    int status_detail;  // the HTTPStatusError code expected, 0 for none
  };
  // A row's request and warning counts show whether the fallback ran. "400 then 500" expects 2
  // requests, 1 warning and the second error; "500 has no fallback" scripts a further answer that
  // must stay unused.
  const std::vector<Case> cases = {
      {"plain answer", true, R"([{"content": "{\"facts\":[]}"}])", R"({"facts":[]})", true, 1, 0,
       0},
      {"empty content", true, R"([{"json": {"choices": [{"message": {"content": ""}}]}}])", "",
       true, 1, 0, 0},
      {"null error", true,
       R"([{"json": {"error": null, "choices": [{"message": {"content": "ok"}}]}}])", "ok", true, 1,
       0, 0},
      {"first choice only", true,
       R"([{"json": {"choices": [{"message": {"content": "one"}}, {"message": {"content": "two"}}]}}])",
       "one", true, 1, 0, 0},
      {"a 3xx is not followed and reads as success", true,
       R"([{"status": 302, "headers": {"Location": "/x"}, "json": {"choices": [{"message": {"content": "moved"}}]}}])",
       "moved", true, 1, 0, 0},
      {"400 then plain answer", true,
       R"([{"status": 400, "body": "no json mode"}, {"content": "plain"}])", "plain", true, 2, 1,
       0},
      {"422 then plain answer", true,
       R"([{"status": 422, "body": "unprocessable"}, {"content": "plain"}])", "plain", true, 2, 1, 0},
      {"another refusal naming response_format", true,
       R"([{"status": 403, "body": "{\"error\":\"response_format not allowed\"}"}, {"content": "plain"}])", "plain",
       true, 2, 1, 0},
      {"400 twice", true,
       R"([{"status": 400, "body": "first"}, {"status": 400, "body": "second"}])",
       "llm http 400: second", false, 2, 1, 400},
      {"400 then 500", true,
       R"([{"status": 400, "body": "first"}, {"status": 500, "body": "down"}])",
       "llm http 500: down", false, 2, 1, 500},
      {"400 without JSON mode has no fallback", false,
       R"([{"status": 400, "body": "bad"}, {"content": "x"}])", "llm http 400: bad", false, 1, 0,
       400},
      {"500 has no fallback", true, R"([{"status": 500, "body": "boom"}, {"content": "x"}])",
       "llm http 500: boom", false, 1, 0, 500},
      {"401 has no fallback", true,
       R"([{"status": 401, "body": "{\"error\":{\"message\":\"no key\"}}"}])",
       R"(llm http 401: {"error":{"message":"no key"}})", false, 1, 0, 401},
      {"error object wins over choices", true,
       R"([{"json": {"error": {"message": "quota"}, "choices": [{"message": {"content": "x"}}]}}])",
       "llm error: quota", false, 1, 0, 0},
      {"no choices", true, R"([{"json": {"choices": []}}])", "llm returned no choices", false, 1, 0,
       0},
      {"no choices key", true, R"([{"json": {"id": "x"}}])", "llm returned no choices", false, 1, 0,
       0},
      {"not JSON", true, R"([{"body": "<html>oops</html>"}])", "decode response: ...", false, 1, 0,
       0},
      {"content of the wrong type", true,
       R"([{"json": {"choices": [{"message": {"content": 5}}]}}])",
       "decode response: cannot unmarshal number into field \"choices.message.content\" of type "
       "string",
       false, 1, 0, 0},
  };
  Observed observed;
  // One client serves all rows, so a fallback in one row must not change how the next one begins.
  ChatClient client(observed.Into(Cfg()), HTTP());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    fake_->Script(c.answers);
    // The capture keeps lines from earlier rows, so only the difference belongs to this one.
    const std::size_t warnings_before = Warnings();
    // Each request is observed; the last one as the call ended.
    std::string last_kind = c.ok ? "" : c.status_detail != 0 ? "http_status" : "parse";
    // An error object comes with a successful status, so without this line the row would be
    // expected to report "parse".
    if (c.want.starts_with("llm error")) last_kind = "api_error";
    auto got = c.json_mode ? client.CompleteJSON(ctx::Context::Background(), "s", "u")
                           : client.Complete(ctx::Context::Background(), "s", "u");
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // The trailing "..." marks a prefix match: its 3 characters are cut off and only the start
      // is compared, leaving the decoder's own wording open.
      if (c.want.ends_with("...")) {
        EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(0, c.want.size() - 3)))
            << got.error().Message();
      } else {
        EXPECT_EQ(got.error().Message(), c.want);
      }
      const auto* status = got.error().As<HTTPStatusError>();
      // Code 0 stands for an error without HTTP detail, so one comparison covers both sorts of
      // failure.
      EXPECT_EQ(status != nullptr ? status->Code : 0, c.status_detail);
      if (status != nullptr) {
        // The detail must hold the same code and body as the message, since the body is moved into
        // it after the message is made.
        EXPECT_EQ(c.want, "llm http " + std::to_string(status->Code) + ": " + status->Body);
      }
    }
    const auto reqs = fake_->Requests();
    EXPECT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(Warnings() - warnings_before, c.warnings);
    const auto kinds = observed.Take();
    // An assertion, not an expectation: back() and front() below need the list to be non-empty.
    ASSERT_EQ(kinds.size(), c.requests);
    EXPECT_EQ(kinds.back(), last_kind);
    if (c.requests == 2) {
      EXPECT_EQ(kinds.front(), "http_status") << "the refused JSON mode";
    }
    if (reqs.size() == 2) {
      // The fallback asks the same without the response format.
      EXPECT_NE(reqs[0].body.find(R"(,"response_format":{"type":"json_object"}})"),
                std::string::npos);
      // The expected second body is the first cut before ",\"response_format\"", with "}" added to
      // close the outer object again.
      EXPECT_EQ(reqs[1].body,
                reqs[0].body.substr(0, reqs[0].body.find(R"(,"response_format")")) + "}");
    }
  }
  // The warning is a plain line without attributes.
  for (const auto& l : capture_->Lines()) EXPECT_FALSE(l.ends_with("+attrs")) << l;
}

TEST_F(ChatClientTest, TheFallbackIsDecidedPerCall) {
  // The first call uses up the 400 and "a", the second call gets "b": three requests in all.
  fake_->Script(R"([{"status": 400, "body": "no"}, {"content": "a"}, {"content": "b"}])");
  ChatClient client(Cfg(), HTTP());
  ASSERT_TRUE(client.CompleteJSON(ctx::Context::Background(), "s", "u"));
  ASSERT_TRUE(client.CompleteJSON(ctx::Context::Background(), "s", "u"));
  const auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The third request belongs to the second call and carries the field again, so the earlier
  // refusal was not remembered.
  EXPECT_NE(reqs[2].body.find("response_format"), std::string::npos);
}

TEST_F(ChatClientTest, TransportFailureTexts) {
  const std::string url = fake_->URL() + "/v1/chat/completions";
  struct Case {
    std::string name;
    std::string answers;
    http::ClientOptions options;
    std::string want;
    std::string kind;  // what the observer is told
  };
  // The delays of 20 seconds far exceed the 300 ms limit, and 4097 bytes is one over 4096. "llm
  // request" marks a failure before the answer began, "read response" one during its body. An
  // oversized 500 is a read failure, as its status is never looked at.
  const std::vector<Case> cases = {
      {"time-out before the answer", R"([{"delay_ms": 20000}])", HTTP(300ms),
       "llm request: POST " + url + ": client time-out of 300ms exceeded", "timeout"},
      {"time-out while reading", R"([{"body_delay_ms": 20000, "content": "x"}])", HTTP(300ms),
       "read response: POST " + url + ": client time-out of 300ms exceeded", "timeout"},
      {"oversized answer", R"([{"body_size": 4097}])", HTTP(20s, 4096),
       "read response: POST " + url + ": response body larger than 4096 bytes", "transport"},
      {"oversized error answer", R"([{"status": 500, "body_size": 5000, "chunked": true}])",
       HTTP(20s, 4096), "read response: POST " + url + ": response body larger than 4096 bytes", "transport"},
  };
  Observed observed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    fake_->Script(c.answers);
    ChatClient client(observed.Into(Cfg()), c.options);
    auto got = client.CompleteJSON(ctx::Context::Background(), "s", "u");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // Failures of the exchange carry no HTTP status detail, so even a JSON call does not try
    // again.
    EXPECT_EQ(fake_->Requests().size(), 1u);
    EXPECT_EQ(observed.Take(), std::vector<std::string>{c.kind});
  }

  // Nothing is expected to listen on this port. The system's reason may differ between platforms,
  // so only the start of the message is compared.
  ChatClient nowhere(observed.Into(Config{"k", "http://127.0.0.1:1/v1", "m", 0}), HTTP());
  auto refused = nowhere.Complete(ctx::Context::Background(), "s", "u");
  EXPECT_EQ(observed.Take(), std::vector<std::string>{"transport"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with(
      "llm request: POST http://127.0.0.1:1/v1/chat/completions: "))
      << refused.error().Message();

  // The bracket of the IPv6 host is never closed, so building the request fails before anything is
  // sent, and the observer must hear nothing.
  ChatClient malformed(observed.Into(Config{"k", "http://[::1/v1", "m", 0}), HTTP());
  auto bad = malformed.Complete(ctx::Context::Background(), "s", "u");
  EXPECT_TRUE(observed.Take().empty()) << "nothing was sent";
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "create request: parse URL \"http://[::1/v1/chat/completions\": "))
      << bad.error().Message();

  ChatClient infinite(Config{"k", fake_->URL(), "m", std::numeric_limits<double>::infinity()},
                      HTTP());
  // Clears the requests of earlier cases, so the empty list below proves that this call sent none.
  fake_->Reset();
  auto unencodable = infinite.Complete(ctx::Context::Background(), "s", "u");
  ASSERT_FALSE(unencodable);
  EXPECT_EQ(unencodable.error().Message(), "marshal request: json: unsupported value: +Inf");
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(ChatClientTest, ACancelledCallReturnsPromptlyWithoutFallback) {
  // The scripted 400 would set off the fallback if the client waited for it; cancelling first must
  // end the call without a second request.
  fake_->Script(R"([{"delay_ms": 30000, "status": 400}])");
  Observed observed;
  // The 60-second time-out lies beyond the 30-second delay, so it cannot be what ends the call.
  ChatClient client(observed.Into(Cfg()), HTTP(60s));
  auto cancelable = ctx::WithCancel(ctx::Context::Background());
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Waits until the fake has the request, so that the cancel hits a call in progress and not one
    // yet to start.
    fake_->WaitRequests(1);
    cancelled_at = Clock::now();
    cancelable.cancel();
  });
  auto got = client.CompleteJSON(cancelable.context, "s", "u");
  const auto after_cancel = Clock::now() - cancelled_at;
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "llm request: POST " + fake_->URL() + "/v1/chat/completions: context canceled");
  // The context's error must still be found beneath the "llm request" wrapping, as callers can
  // tell a cancel from other failures only that way.
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrCanceled));
  std::cout << "cancel to return: "
            << std::chrono::duration<double, std::milli>(after_cancel).count() << " ms\n";
  EXPECT_LT(after_cancel, 1s);  // expected within a few milliseconds; room for a busy machine
  EXPECT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(Warnings(), 0u);
  // A cancelled call is reported under a kind of its own, apart from "timeout" and "transport".
  EXPECT_EQ(observed.Take(), std::vector<std::string>{"canceled"});
}

}  // namespace
}  // namespace ovrin::llm
