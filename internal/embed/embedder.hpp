#pragma once

// Turning text into vectors on the service side.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"

namespace ovrin::embed {

inline constexpr std::int64_t defaultDims = 1536;

// Embedder computes the vector of one text. Implementations are immutable
// after construction and safe for concurrent use. The services hold it through
// this interface so that tests can put a fake in its place.
class Embedder {
 public:
  Embedder() = default;
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;
  virtual ~Embedder() = default;

  // The vector of text; the caller's cancellation and deadline apply.
  virtual errors::Result<std::vector<float>> Embed(const ctx::Context& ctx, std::string_view text) = 0;
  // The vectors of texts, in their order; all of them or an error. This one
  // asks for each text on its own; an endpoint that takes many inputs in one
  // call does better.
  virtual errors::Result<std::vector<std::vector<float>>> EmbedBatch(const ctx::Context& ctx,
                                                                     std::span<const std::string_view> texts) {
    std::vector<std::vector<float>> vectors;
    vectors.reserve(texts.size());
    for (const std::string_view text : texts) {
      auto v = Embed(ctx, text);
      if (!v) return errors::Fail(v.error());
      vectors.push_back(std::move(*v));
    }
    return vectors;
  }
  // The configured dimension (the endpoint decides the real vector length).
  [[nodiscard]] virtual std::int64_t Dims() const = 0;
};

// Construction settings, in the order the configuration lists them.
struct Config {
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  std::int64_t Dims = 0;
  // One call of EmbedBatch carries at most this many inputs (below 1: 64)
  // and this many bytes of text (below 1: 1 MiB); a text longer than that
  // goes in a call of its own.
  std::int64_t BatchMaxInputs = 0;
  std::int64_t BatchMaxBytes = 0;
  // How many of one EmbedBatch's calls may be in flight at once (below 1:
  // one after the other).
  std::int64_t BatchConcurrency = 0;
  // The longest one call may take (0 or less: 30 s).
  std::chrono::milliseconds Timeout{0};
  // Told of every call to the endpoint: its duration in seconds and, for a
  // failed one, its kind ("timeout", "canceled", "transport", "http_status",
  // "parse"; empty when it worked). May be empty.
  std::function<void(double seconds, std::string_view failure)> Observe = nullptr;
};

inline constexpr std::int64_t kDefaultBatchMaxInputs = 64;
inline constexpr std::int64_t kDefaultBatchMaxBytes = std::int64_t{1} << 20;

// The embedder that calls an OpenAI-style embeddings endpoint over HTTP.
std::shared_ptr<Embedder> New(const Config& cfg);

}  // namespace ovrin::embed
