#pragma once

// The chat-completion client over HTTP, behind llm::Client. llm::New builds
// it with the production settings; tests build it directly to shorten the
// time-out or the response limit.

#include <string>
#include <string_view>

#include "internal/llm/client.hpp"
#include "internal/platform/http/http_client.hpp"

namespace ovrin::llm {

// Used when no base URL is configured.
inline constexpr std::string_view kDefaultBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultModel = "gpt-4o-mini";
inline constexpr double kDefaultTemperature = 0.1;

// The HTTP settings New uses: 120 seconds per request, answers up to 8 MiB.
http::ClientOptions DefaultHTTPOptions();

class ChatClient final : public Client {
 public:
  // cfg as New takes it (defaults applied here); the API key is not checked.
  ChatClient(const Config& cfg, http::ClientOptions http_options);

  errors::Result<std::string> Complete(const ctx::Context& ctx, std::string_view system,
                                       std::string_view user) override;
  errors::Result<std::string> CompleteJSON(const ctx::Context& ctx, std::string_view system,
                                           std::string_view user) override;

  [[nodiscard]] const std::string& BaseURL() const { return base_url_; }
  [[nodiscard]] const std::string& Model() const { return model_; }
  [[nodiscard]] double Temperature() const { return temperature_; }

 private:
  // One request; json_mode adds the JSON response format.
  errors::Result<std::string> complete(const ctx::Context& ctx, std::string_view system,
                                       std::string_view user, bool json_mode) const;
  // The same, without telling the observer; failure gets the kind of a
  // failed request, and stays empty when none was sent.
  errors::Result<std::string> sendRequest(const ctx::Context& ctx, std::string_view system, std::string_view user,
                                      bool json_mode, std::string_view& failure) const;

  std::string api_key_;
  std::string base_url_;
  std::string model_;
  double temperature_;
  std::function<void(double, std::string_view)> observe_;
  http::Client http_;
};

}  // namespace ovrin::llm
