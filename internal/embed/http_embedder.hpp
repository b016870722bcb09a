#pragma once

// The embedder that calls an OpenAI-style embeddings endpoint, behind
// embed::Embedder. embed::New builds it with the production settings; tests
// build it directly to shorten the time-out or the response limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/embed/embedder.hpp"
#include "internal/platform/http/http_client.hpp"

namespace ovrin::embed {

inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultModel = "text-embedding-3-small";
// Sent when no key is configured: local endpoints that need none accept any.
inline constexpr std::string_view kPlaceholderAPIKey = "no-key";

// The HTTP settings New uses: 30 seconds per request, answers up to 64 MiB
// (a full batch of wide vectors in decimal text).
http::ClientOptions DefaultHTTPOptions();

class HTTPEmbedder final : public Embedder {
 public:
  HTTPEmbedder(const Config& cfg, http::ClientOptions http_options);

  errors::Result<std::vector<float>> Embed(const ctx::Context& ctx, std::string_view text) override;
  // Many inputs per call (the endpoint's "input" array), within the batch
  // bounds; each answer lands on its input by its "index". A call of one
  // text sends it as a plain string. An endpoint that refuses the array
  // form (a 4xx that is not about the key or the pace) while it takes the
  // same texts one by one is asked one text per call from then on.
  errors::Result<std::vector<std::vector<float>>> EmbedBatch(const ctx::Context& ctx,
                                                             std::span<const std::string_view> texts) override;
  [[nodiscard]] std::int64_t Dims() const override { return dims_; }

  [[nodiscard]] const std::string& BaseURL() const { return base_url_; }
  [[nodiscard]] const std::string& Model() const { return model_; }
  // Whether the endpoint was found to take one text per call only.
  [[nodiscard]] bool OneTextPerCall() const { return one_text_per_call_.load(std::memory_order_relaxed); }

 private:
  // What became of one call: the kind of failure for the observer (empty
  // when none was sent), and the status of an answer other than 200.
  struct CallInfo {
    std::string_view failure;
    int status = 0;
  };

  // One call for part (a plain string when it holds one text); its vectors
  // go to out (as long as part). status gets the answer's status when it
  // was not 200.
  errors::Status embedPart(const ctx::Context& ctx, std::span<const std::string_view> part,
                           std::span<std::vector<float>> out, int& status);
  // One call per text of which, within the concurrency bound.
  errors::Status embedEach(const ctx::Context& ctx, std::span<const std::string_view> texts,
                           const std::vector<std::size_t>& which, std::span<std::vector<float>> out);
  // Runs run(0) to run(n - 1), up to batch_concurrency_ at a time.
  errors::Status inRounds(std::size_t n, const std::function<errors::Status(std::size_t)>& run) const;
  // Embed and embedPart without telling the observer.
  errors::Result<std::vector<float>> embedOne(const ctx::Context& ctx, std::string_view text, CallInfo& info);
  errors::Status embedArray(const ctx::Context& ctx, std::span<const std::string_view> part,
                            std::span<std::vector<float>> out, CallInfo& info);
  void observe(std::chrono::steady_clock::time_point start, bool ok, std::string_view failure) const;
  // Sets one_text_per_call_, with a warning the first time.
  void rememberOneTextPerCall(int status, const errors::Error& refusal);

  // Sends one request body and decodes the 200 answer as a Response.
  template <class Response>
  errors::Result<Response> call(const ctx::Context& ctx, std::string body, CallInfo& info);

  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::int64_t dims_;
  std::size_t batch_max_inputs_;
  std::size_t batch_max_bytes_;
  std::size_t batch_concurrency_;
  std::function<void(double, std::string_view)> observe_;
  http::Client client_;
  std::atomic<bool> one_text_per_call_{false};
};

}  // namespace ovrin::embed
