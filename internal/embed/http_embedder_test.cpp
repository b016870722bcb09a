/*
 * Runs the embedder against a scripted fake endpoint and checks both sides of the exchange:
 * request bodies byte for byte, paths, headers and call counts, then the vectors or the exact
 * error texts that come back. One fake serves the fixture's whole suite and is reset before each
 * test; a test scripts its answers, calls Embed or EmbedBatch, and reads the recorded requests.
 * The switch to one text per call lives in the embedder, so cases that must not inherit it build
 * their own. The last tests cover time-outs, deadlines and cancelling.
 */
#include "internal/embed/http_embedder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "tests/support/log_capture.hpp"
#include "tests/support/openai_fake.hpp"

namespace ovrin::embed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::OpenAIFake;

class EmbedderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<OpenAIFake>(); }
  // Destroys the fake when the suite ends instead of leaving it to static destruction.
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so a fake that is not running shows
    // up as this one failure.
    ASSERT_TRUE(fake_->Running());
    fake_->Reset();
  }
  // The defaults, 20 seconds and 1 MiB, are wide enough for the short scripted answers; a test
  // about a limit passes its own smaller value.
  static http::ClientOptions HTTP(std::chrono::milliseconds timeout = 20s,
                                  std::size_t max_bytes = std::size_t{1} << 20) {
    http::ClientOptions o;
    o.timeout = timeout;
    o.max_response_bytes = max_bytes;
    return o;
  }
  static Config Cfg() {
    // The batch fields are not named here and keep Config's own defaults; a test that needs
    // particular bounds sets them on the copy it gets.
    return Config{.APIKey = "ek", .BaseURL = fake_->URL() + "/v1", .Model = "e", .Dims = 3};
  }

  // Static because gtest builds a new fixture object for each test, while the fake has to outlive
  // them all.
  static std::unique_ptr<OpenAIFake> fake_;
};

std::unique_ptr<OpenAIFake> EmbedderTest::fake_;

TEST_F(EmbedderTest, RequestsCarryTheBodyKeysInOrderAndTheHeaders) {
  struct Case {
    Config cfg;
    std::string want_path;
    std::string want_body;
    std::string want_auth;
  };
  const std::vector<Case> cases = {
      // Nothing configured but the URL: defaults, the placeholder key, and
      // the trailing "/" kept (so the path has "//").
      {Config{"", fake_->URL() + "/v1/", "", 0}, "/v1//embeddings",
       R"({"model":"text-embedding-3-small","input":"héllo \u003cb\u003e\n","encoding_format":"float"})",
       "Bearer no-key"},
      {Config{"ek", fake_->URL() + "/v1", "e", 3}, "/v1/embeddings",
       R"({"model":"e","input":"héllo \u003cb\u003e\n","encoding_format":"float"})", "Bearer ek"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_path);
    fake_->Reset();
    fake_->Script(R"([{"embedding": [0.5, -1.25, 3]}])");
    HTTPEmbedder embedder(c.cfg, HTTP());
    auto got = embedder.Embed(ctx::Context::Background(), "héllo <b>\n");
    ASSERT_TRUE(got) << got.error().Message();
    // 0.5, -1.25 and 3 are exact in binary, so comparing floats for equality holds here.
    EXPECT_EQ(*got, (std::vector<float>{0.5F, -1.25F, 3.0F}));
    const auto reqs = fake_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, c.want_path);
    EXPECT_EQ(reqs[0].body, c.want_body);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].Header("Authorization"), c.want_auth);
  }
}

// Calls of at most two inputs and 8 bytes: "a" and "b" share one,
// "gggggggggggg" (over the byte bound) has one to itself, a call of one text
// sends it as a plain string, and answers out of order land on their inputs
// by index.
TEST_F(EmbedderTest, BatchesSplitByCountAndBytesAndAnswersLandByIndex) {
  // One answer per expected call, in call order. The first lists index 1 before index 0, so its
  // vectors must be swapped back into place; the third has no index, which a one-text call does
  // not need.
  fake_->Script(R"([
    {"json": {"data": [{"index": 1, "embedding": [2]}, {"index": 0, "embedding": [1]}]}},
    {"json": {"data": [{"index": 0, "embedding": [3]}, {"index": 1, "embedding": [4]}]}},
    {"json": {"data": [{"embedding": [5]}]}},
    {"json": {"data": [{"index": 0, "embedding": [6]}]}}
  ])");
  Config cfg = Cfg();
  cfg.BatchMaxInputs = 2;
  cfg.BatchMaxBytes = 8;
  HTTPEmbedder embedder(cfg, HTTP());
  // "a" and "b" reach the bound of 2 inputs with only 2 bytes, and so do "cc" and "dd" with 4. The
  // 12 bytes of "gggggggggggg" exceed the bound of 8, so "h" cannot join it.
  const std::vector<std::string_view> texts = {"a", "b", "cc", "dd", "gggggggggggg", "h"};
  auto got = embedder.EmbedBatch(ctx::Context::Background(), texts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::vector<float>>{{1}, {2}, {3}, {4}, {5}, {6}}));
  std::vector<std::string> bodies;
  for (const auto& r : fake_->Requests()) bodies.push_back(r.body);
  // Compared in the order of arrival, which is fixed only while the calls go out one after
  // another.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"model":"e","input":["a","b"],"encoding_format":"float"})",
                        R"({"model":"e","input":["cc","dd"],"encoding_format":"float"})",
                        R"({"model":"e","input":"gggggggggggg","encoding_format":"float"})",
                        R"({"model":"e","input":"h","encoding_format":"float"})"}));

  // A batch of one is one string too.
  fake_->Reset();
  const std::vector<std::string_view> one = {"solo"};
  ASSERT_TRUE(embedder.EmbedBatch(ctx::Context::Background(), one));
  ASSERT_EQ(fake_->Requests().size(), 1u);
  EXPECT_EQ(fake_->Requests()[0].body, R"({"model":"e","input":"solo","encoding_format":"float"})");
}

constexpr std::string_view kOneTextPerCallWarning =
    "embedding endpoint refuses several inputs per call; sending one text per call from now on";

// The inputs of the embeddings calls the fake saw, one string per call: the
// text of a string call, or "[...]" around the texts of an array call.
std::vector<std::string> CallInputs(const std::vector<testing::FakeRequest>& requests) {
  std::vector<std::string> inputs;
  for (const auto& r : requests) {
    const auto at = r.body.find("\"input\":");
    const auto end = r.body.find(",\"encoding_format\"");
    // The 8 skips the characters of "input": with its quotes and colon, so the value keeps its own
    // quotes or brackets.
    inputs.push_back(r.body.substr(at + 8, end - at - 8));
  }
  // Concurrent calls arrive in no fixed order, so the list is sorted. A double quote sorts before
  // "[", which puts the array call after the string calls in the expected lists.
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

// An endpoint that takes only a string: the refused array is asked again one
// text per call, concurrently, the vectors landing on their texts; later
// batches go one per call at once, and the switch is told once.
TEST_F(EmbedderTest, AnEndpointThatRefusesArraysIsAskedOneTextPerCall) {
  fake_->Configure(R"({"string_only": true, "dims": 64})");
  testing::LogCapture logs;
  Config cfg = Cfg();
  // The five texts asked one by one then go in two rounds, of three and of two.
  cfg.BatchConcurrency = 3;
  HTTPEmbedder embedder(cfg, HTTP());
  const std::vector<std::string_view> five = {"tea", "coffee", "milk", "juice", "water"};
  auto got = embedder.EmbedBatch(ctx::Context::Background(), five);
  ASSERT_TRUE(got) << got.error().Message();
  // Six calls: the refused array first, then one for each text.
  EXPECT_EQ(CallInputs(fake_->Requests()),
            (std::vector<std::string>{R"("coffee")", R"("juice")", R"("milk")", R"("tea")", R"("water")",
                                      R"(["tea","coffee","milk","juice","water"])"}));
  EXPECT_TRUE(embedder.OneTextPerCall());
  ASSERT_EQ(logs.Count(kOneTextPerCallWarning), 1u);
  EXPECT_EQ(logs.Lines(kOneTextPerCallWarning)[0].level, log::Level::kWarn);

  // The fake is set up again but the embedder is kept: its flag must send the two texts singly,
  // with no array tried first. The warning count therefore stays at 1.
  fake_->Reset();
  fake_->Configure(R"({"string_only": true, "dims": 64})");
  const std::vector<std::string_view> two = {"sugar", "salt"};
  auto later = embedder.EmbedBatch(ctx::Context::Background(), two);
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_EQ(CallInputs(fake_->Requests()), (std::vector<std::string>{R"("salt")", R"("sugar")"}));
  EXPECT_EQ(logs.Count(kOneTextPerCallWarning), 1u);

  // Each vector is its own text's.
  for (std::size_t i = 0; i < five.size(); ++i) {
    auto alone = embedder.Embed(ctx::Context::Background(), five[i]);
    ASSERT_TRUE(alone);
    EXPECT_EQ((*got)[i], *alone) << five[i];
  }
  // Keeps the loop above meaningful: if the fake gave all texts one vector, a wrong order would go
  // unnoticed.
  EXPECT_NE((*got)[0], (*got)[1]);
}

// Failures that say nothing about the form keep the array form: the error
// comes back as it is and the next batch is one array call again.
TEST_F(EmbedderTest, OtherFailuresKeepTheArrayForm) {
  struct Case {
    std::string name;
    std::string answers;
    std::string want;
    std::size_t calls;
  };
  // In the last case the array gets a 400, then "a" alone gets a 400, and the batch stops before
  // "b" is sent, hence 2 calls. The other statuses are not taken for a refusal of the form, so
  // nothing is asked again.
  const std::vector<Case> cases = {
      {"server error", R"([{"status": 500, "body": "boom"}])", "embedding API returned 500: boom", 1},
      {"pace", R"([{"status": 429, "body": "slow down"}])", "embedding API returned 429: slow down", 1},
      {"key", R"([{"status": 401, "body": "bad key"}])", "embedding API returned 401: bad key", 1},
      // Refused one by one too: the text was the trouble, not the form.
      {"text refused as well", R"([{"status": 400, "body": "too long"}, {"status": 400, "body": "too long"}])",
       "embedding API returned 400: too long", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    fake_->Script(c.answers);
    // A new embedder for each case, so a flag set by one could not hide in the next.
    HTTPEmbedder embedder(Cfg(), HTTP());
    const std::vector<std::string_view> texts = {"a", "b"};
    auto got = embedder.EmbedBatch(ctx::Context::Background(), texts);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(fake_->Requests().size(), c.calls);
    EXPECT_FALSE(embedder.OneTextPerCall());
    // The second batch runs without a script and has to succeed as a single array call, which
    // shows on the wire that the form was kept.
    fake_->Reset();
    ASSERT_TRUE(embedder.EmbedBatch(ctx::Context::Background(), texts));
    EXPECT_EQ(CallInputs(fake_->Requests()), (std::vector<std::string>{R"(["a","b"])"}));
  }
}

TEST_F(EmbedderTest, BatchAnswersThatDoNotMatchTheirInputsFail) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
  };
  // In the repeated case index 1 fills the second slot and then meets it filled. In the
  // out-of-range case index 0 is accepted first and index 2 fails against 2 inputs, so a vector
  // already placed does not save the batch.
  const std::vector<Case> cases = {
      {"one vector short", R"({"data": [{"index": 0, "embedding": [1]}]})",
       "embedding response holds 1 vectors for 2 inputs"},
      {"index repeated", R"({"data": [{"index": 1, "embedding": [1]}, {"index": 1, "embedding": [2]}]})",
       "embedding response: index 1 out of range or repeated"},
      {"index out of range", R"({"data": [{"index": 0, "embedding": [1]}, {"index": 2, "embedding": [2]}]})",
       "embedding response: index 2 out of range or repeated"},
      {"empty vector", R"({"data": [{"index": 0, "embedding": [1]}, {"index": 1, "embedding": []}]})",
       "empty embedding response"},
      {"server error", "", "embedding API returned 500: boom"},
  };
  for (const auto& c : cases) {
    fake_->Reset();
    // An empty answer stands for the status 500 script; any other is wrapped as the JSON body of
    // one scripted answer.
    fake_->Script(c.answer.empty() ? std::string(R"([{"status": 500, "body": "boom"}])")
                                   : "[{\"json\": " + c.answer + "}]");
    HTTPEmbedder embedder(Cfg(), HTTP());
    const std::vector<std::string_view> texts = {"a", "b"};
    auto got = embedder.EmbedBatch(ctx::Context::Background(), texts);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
}

// Uses no fixture, as nothing here sends a request.
TEST(EmbedderNew, FillsDefaults) {
  auto e = New(Config{});
  // New returns the Embedder interface, so the URL and the model can only be read after a cast to
  // the concrete class.
  auto* http = dynamic_cast<HTTPEmbedder*>(e.get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->BaseURL(), kDefaultBaseURL);
  EXPECT_EQ(http->Model(), "text-embedding-3-small");
  EXPECT_EQ(http->Dims(), 1536);
  // Any Dims below 1 means the default, a negative one as much as 0.
  EXPECT_EQ(New(Config{.APIKey = "", .BaseURL = "", .Model = "", .Dims = -5})->Dims(), 1536);
  EXPECT_EQ(New(Config{.APIKey = "", .BaseURL = "http://h/", .Model = "", .Dims = 1024})->Dims(),
            1024);
  // The trailing "/" must survive. The temporary shared_ptr lives until the end of the comparison,
  // so the raw pointer taken from it is still valid there.
  EXPECT_EQ(dynamic_cast<HTTPEmbedder*>(
                New(Config{.APIKey = "", .BaseURL = "http://h/", .Model = "", .Dims = 0}).get())
                ->BaseURL(),
            "http://h/");
}

TEST_F(EmbedderTest, AnswersAndTheirFailureTexts) {
  // The body of the 201 case. Embed could decode it, so the failure there comes from the status
  // alone, and the error text must quote the body unchanged.
  const std::string valid = R"({"data":[{"embedding":[1,2]}]})";
  struct Case {
    std::string name;
    std::string answers;
    std::string want;  // error message, or its start when it ends in "..."; empty: success
    std::vector<float> vector;
  };
  // A missing data key ends in the same error as an empty list, because the vector simply stays
  // empty. 1e40 is valid JSON but above the largest float32, about 3.4e38, so decoding has to fail
  // instead of storing infinity.
  const std::vector<Case> cases = {
      {"first of several vectors",
       R"([{"json": {"data": [{"embedding": [1, 2]}, {"embedding": [3, 4]}]}}])",
       "",
       {1, 2}},
      {"other keys ignored",
       R"([{"json": {"object": "list", "data": [{"index": 0, "embedding": [0.25]}], "usage": {}}}])",
       "",
       {0.25F}},
      {"201 is not 200",
       R"([{"status": 201, "body": ")" + std::string(R"({\"data\":[{\"embedding\":[1,2]}]})") +
           R"("}])",
       "embedding API returned 201: " + valid,
       {}},
      {"server error",
       R"([{"status": 500, "body": "boom"}])",
       "embedding API returned 500: boom",
       {}},
      {"redirect",
       R"([{"status": 307, "headers": {"Location": "/v2/embeddings"}, "body": ""}])",
       "embedding API returned 307: ",
       {}},
      {"no data", R"([{"json": {"data": []}}])", "empty embedding response", {}},
      {"no data key", R"([{"json": {}}])", "empty embedding response", {}},
      {"empty vector",
       R"([{"json": {"data": [{"embedding": []}]}}])",
       "empty embedding response",
       {}},
      {"not JSON", R"([{"body": "nope"}])", "decode embedding response: ...", {}},
      {"text in the vector",
       R"([{"json": {"data": [{"embedding": ["a"]}]}}])",
       "decode embedding response: cannot unmarshal string into field \"data.embedding\" of type "
       "float32",
       {}},
      {"beyond float32",
       R"([{"body": "{\"data\": [{\"embedding\": [1e40]}]}"}])",
       "decode embedding response: ...",
       {}},
  };
  // One embedder serves all cases, since Embed leaves nothing behind that could change a later
  // call.
  HTTPEmbedder embedder(Cfg(), HTTP());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    fake_->Script(c.answers);
    auto got = embedder.Embed(ctx::Context::Background(), "t");
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.vector);
    } else if (c.want.ends_with("...")) {
      ASSERT_FALSE(got);
      // Drops the three dots, leaving the start the message must have; the rest is the JSON
      // reader's own wording.
      EXPECT_TRUE(got.error().Message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
    // Exactly one request in every case: a 500 is not retried and the 307 is not followed.
    EXPECT_EQ(fake_->Requests().size(), 1u);
  }
}

TEST_F(EmbedderTest, TransportFailureTexts) {
  const std::string url = fake_->URL() + "/v1/embeddings";
  struct Case {
    std::string name;
    std::string answers;
    http::ClientOptions options;
    std::string want;
  };
  // The first case waits 300 ms for an answer delayed by 20 seconds. The second sends 5000 bytes
  // against a limit of 4096, chunked, so no total length is announced and the limit has to be
  // noticed while reading.
  const std::vector<Case> cases = {
      {"time-out", R"([{"delay_ms": 20000}])", HTTP(300ms),
       "embedding API call: POST " + url + ": client time-out of 300ms exceeded"},
      {"oversized answer", R"([{"body_size": 5000, "chunked": true}])", HTTP(20s, 4096),
       "embedding API call: POST " + url + ": response body larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    fake_->Script(c.answers);
    HTTPEmbedder embedder(Cfg(), c.options);
    auto got = embedder.Embed(ctx::Context::Background(), "t");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }

  // Without a scheme the URL does not parse, so the call fails while the request is being created,
  // before anything is sent.
  HTTPEmbedder relative(Config{"k", "localhost:1234/v1", "m", 0}, HTTP());
  auto bad = relative.Embed(ctx::Context::Background(), "t");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with(
      "create embedding request: parse URL \"localhost:1234/v1/embeddings\": "))
      << bad.error().Message();

  // The context ends after 300 ms while the client would wait 60 seconds, so the error must name
  // the context's deadline and not the client's time-out.
  auto deadline = ctx::WithTimeout(ctx::Context::Background(), 300ms);
  fake_->Reset();
  fake_->Script(R"([{"delay_ms": 20000}])");
  HTTPEmbedder embedder(Cfg(), HTTP(60s));
  auto late = embedder.Embed(deadline.context, "t");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(),
            "embedding API call: POST " + url + ": context deadline exceeded");
  // The wrapping must keep the cause, so that callers can test for it without comparing texts.
  EXPECT_TRUE(errors::Is(late.error(), ctx::ErrDeadlineExceeded));
}

TEST_F(EmbedderTest, ACancelledCallReturnsPromptly) {
  // Both the 30-second delay and the 60-second time-out lie far beyond the one-second bound
  // checked at the end, so only the cancel can bring the call back in time.
  fake_->Script(R"([{"delay_ms": 30000}])");
  HTTPEmbedder embedder(Cfg(), HTTP(60s));
  auto cancelable = ctx::WithCancel(ctx::Context::Background());
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Waits until the fake has seen the request, so the cancel hits a call in flight and not one
    // that has yet to start.
    fake_->WaitRequests(1);
    cancelled_at = Clock::now();
    cancelable.cancel();
  });
  auto got = embedder.Embed(cancelable.context, "t");
  const auto after_cancel = Clock::now() - cancelled_at;
  // Joined before the first ASSERT: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "embedding API call: POST " + fake_->URL() + "/v1/embeddings: context canceled");
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrCanceled));
  std::cout << "cancel to return: "
            << std::chrono::duration<double, std::milli>(after_cancel).count() << " ms\n";
  EXPECT_LT(after_cancel, 1s);  // expected within a few milliseconds; room for a busy machine
}

}  // namespace
}  // namespace ovrin::embed
