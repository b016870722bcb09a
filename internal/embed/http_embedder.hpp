#pragma once

// The embedder that calls an OpenAI-style embeddings endpoint, behind
// embed::Embedder. embed::New builds it with the production settings; tests
// build it directly to shorten the time-out or the response limit.

#include <chrono>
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
  // bounds; each answer lands on its input by its "index".
  errors::Result<std::vector<std::vector<float>>> EmbedBatch(const ctx::Context& ctx,
                                                             std::span<const std::string_view> texts) override;
  [[nodiscard]] std::int64_t Dims() const override { return dims_; }

  [[nodiscard]] const std::string& BaseURL() const { return base_url_; }
  [[nodiscard]] const std::string& Model() const { return model_; }

 private:
  // One call for part; its vectors go to out (as long as part).
  errors::Status embedPart(const ctx::Context& ctx, std::span<const std::string_view> part,
                           std::span<std::vector<float>> out);
  // Embed and embedPart without telling the observer; failure gets the
  // kind of a failed call, and stays empty when none was sent.
  errors::Result<std::vector<float>> embedOne(const ctx::Context& ctx, std::string_view text,
                                              std::string_view& failure);
  errors::Status embedPartOnce(const ctx::Context& ctx, std::span<const std::string_view> part,
                               std::span<std::vector<float>> out, std::string_view& failure);
  void observe(std::chrono::steady_clock::time_point start, bool ok, std::string_view failure) const;

  // Sends one request body and decodes the 200 answer as a Response.
  template <class Response>
  errors::Result<Response> call(const ctx::Context& ctx, std::string body, std::string_view& failure);

  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::int64_t dims_;
  std::size_t batch_max_inputs_;
  std::size_t batch_max_bytes_;
  std::size_t batch_concurrency_;
  std::function<void(double, std::string_view)> observe_;
  http::Client client_;
};

}  // namespace ovrin::embed
