#include "internal/embed/http_embedder.hpp"

#include <fmt/format.h>

#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"

namespace ovrin::embed {

namespace {

struct EmbeddingData {
  std::vector<float> embedding;
};
struct EmbeddingResponse {
  std::vector<EmbeddingData> data;
};

const json::Schema<EmbeddingData>& JsonSchema(const EmbeddingData*) {
  static const auto s = json::Schema<EmbeddingData>().Field("embedding", &EmbeddingData::embedding);
  return s;
}
const json::Schema<EmbeddingResponse>& JsonSchema(const EmbeddingResponse*) {
  static const auto s = json::Schema<EmbeddingResponse>().Field("data", &EmbeddingResponse::data);
  return s;
}

}  // namespace

http::ClientOptions DefaultHTTPOptions() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  o.max_response_bytes = std::size_t{4} << 20;
  return o;
}

// The base URL is kept exactly as configured, a trailing "/" included.
HTTPEmbedder::HTTPEmbedder(const Config& cfg, http::ClientOptions http_options)
    : api_key_(cfg.APIKey.empty() ? std::string(kPlaceholderAPIKey) : cfg.APIKey),
      base_url_(cfg.BaseURL.empty() ? std::string(kDefaultBaseURL) : cfg.BaseURL),
      model_(cfg.Model.empty() ? std::string(kDefaultModel) : cfg.Model),
      dims_(cfg.Dims < 1 ? defaultDims : cfg.Dims),
      client_(std::move(http_options)) {}

std::shared_ptr<Embedder> New(const Config& cfg) {
  return std::make_shared<HTTPEmbedder>(cfg, DefaultHTTPOptions());
}

errors::Result<std::vector<float>> HTTPEmbedder::Embed(const ctx::Context& ctx,
                                                       std::string_view text) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("model");
  w.String(model_);
  w.Key("input");
  w.String(text);
  w.Key("encoding_format");
  w.String("float");
  w.EndObject();
  if (!w.Status())
    return errors::Fail(errors::Wrap("marshal embedding request", w.Status().error()));

  auto request = http::NewRequest("POST", base_url_ + "/embeddings", std::move(body));
  if (!request) return errors::Fail(errors::Wrap("create embedding request", request.error()));
  request->headers = {{"Content-Type", "application/json"},
                      {"Authorization", "Bearer " + api_key_}};

  auto response = client_.Do(ctx, *request);
  if (!response) return errors::Fail(errors::Wrap("embedding API call", response.error()));
  if (response->status != 200) {
    return errors::Fail(
        fmt::format("embedding API returned {}: {}", response->status, response->body));
  }
  EmbeddingResponse parsed;
  if (auto st = json::Decode(response->body, parsed); !st) {
    return errors::Fail(errors::Wrap("decode embedding response", st.error()));
  }
  if (parsed.data.empty() || parsed.data.front().embedding.empty())
    return errors::Fail("empty embedding response");
  return std::move(parsed.data.front().embedding);
}

}  // namespace ovrin::embed
