/*
 * Sends a system and a user text to a chat-completion endpoint and returns the text of the first
 * choice. Both public calls go through complete, which times one request and tells the observer,
 * and sendRequest, which builds the body, sends it and sorts the failures. The JSON call may go
 * through that path twice, when the endpoint refuses the response format. No member is changed
 * after construction; what a call learns stays in its local variables.
 */
#include "internal/llm/chat_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

#include "internal/platform/json/writer.hpp"
#include "internal/platform/log/log.hpp"

namespace ovrin::llm {

namespace {

// The parts of an answer that are read; everything else is ignored.
struct AnswerMessage {
  std::string content;
};
struct Choice {
  AnswerMessage message;
};
struct APIError {
  std::string message;
};
struct ChatResponse {
  std::vector<Choice> choices;
  // Stays empty when the answer has "error": null, so such an answer is still read for its
  // choices.
  std::optional<APIError> error;
};

// The pointer parameter only selects the overload by type and is not read. The schema is built on
// the first call and then shared.
const json::Schema<AnswerMessage>& JsonSchema(const AnswerMessage*) {
  static const auto s = json::Schema<AnswerMessage>().Field("content", &AnswerMessage::content);
  return s;
}
const json::Schema<Choice>& JsonSchema(const Choice*) {
  static const auto s = json::Schema<Choice>().Field("message", &Choice::message);
  return s;
}
const json::Schema<APIError>& JsonSchema(const APIError*) {
  static const auto s = json::Schema<APIError>().Field("message", &APIError::message);
  return s;
}
const json::Schema<ChatResponse>& JsonSchema(const ChatResponse*) {
  static const auto s = json::Schema<ChatResponse>()
                            .Field("choices", &ChatResponse::choices)
                            .Field("error", &ChatResponse::error);
  return s;
}

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// {"model":...,"messages":[{"role":"system",...},{"role":"user",...}],
//  "temperature":...[,"response_format":{"type":"json_object"}]}
errors::Status WriteRequest(std::string& out, std::string_view model, std::string_view system,
                            std::string_view user, double temperature, bool json_mode) {
  json::Writer w(out);
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("messages");
  w.BeginArray();
  for (const auto& [role, content] :
       {std::pair{std::string_view("system"), system}, std::pair{std::string_view("user"), user}}) {
    w.BeginObject();
    w.Key("role");
    w.String(role);
    w.Key("content");
    w.String(content);
    w.EndObject();
  }
  w.EndArray();
  w.Key("temperature");
  w.Double(temperature);
  if (json_mode) {
    w.Key("response_format");
    w.BeginObject();
    w.Key("type");
    w.String("json_object");
    w.EndObject();
  }
  w.EndObject();
  // Values JSON cannot express come out here as an error: an infinite temperature fails before a
  // request exists.
  return w.Status();
}

}  // namespace

http::ClientOptions DefaultHTTPOptions() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(120);
  o.max_response_bytes = std::size_t{8} << 20;
  return o;
}

// Empty or non-positive settings mean "not set": a temperature of 0 or -3 becomes 0.1. Defaults
// are applied here so that a client built directly gets them as well.
ChatClient::ChatClient(const Config& cfg, http::ClientOptions http_options)
    : api_key_(cfg.APIKey),
      base_url_(
          TrimTrailingSlashes(cfg.BaseURL.empty() ? std::string(kDefaultBaseURL) : cfg.BaseURL)),
      model_(cfg.Model.empty() ? std::string(kDefaultModel) : cfg.Model),
      temperature_(cfg.Temperature > 0 ? cfg.Temperature : kDefaultTemperature),
      observe_(cfg.Observe),
      http_(std::move(http_options)) {}

std::shared_ptr<Client> New(const Config& cfg) {
  // Without a key there is no client at all, so callers must check for null.
  if (cfg.APIKey.empty()) return nullptr;
  http::ClientOptions options = DefaultHTTPOptions();
  // A zero or negative time-out leaves the 120 seconds in place.
  if (cfg.Timeout.count() > 0) options.timeout = cfg.Timeout;
  return std::make_shared<ChatClient>(cfg, std::move(options));
}

errors::Result<std::string> ChatClient::complete(const ctx::Context& ctx, std::string_view system,
                                                 std::string_view user, bool json_mode) const {
  const auto start = std::chrono::steady_clock::now();
  std::string_view failure;
  auto answer = sendRequest(ctx, system, user, json_mode, failure);
  // The observer hears of an answer or of a failure with a kind. An empty kind with no answer
  // means the request was never sent, and that is not reported.
  if (observe_ && (answer || !failure.empty())) {
    observe_(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             answer ? std::string_view() : failure);
  }
  return answer;
}

errors::Result<std::string> ChatClient::sendRequest(const ctx::Context& ctx, std::string_view system,
                                                std::string_view user, bool json_mode,
                                                std::string_view& failure) const {
  std::string body;
  if (auto st = WriteRequest(body, model_, system, user, temperature_, json_mode); !st) {
    return errors::Fail(errors::Wrap("marshal request", st.error()));
  }
  auto request = http::NewRequest("POST", base_url_ + "/chat/completions", std::move(body));
  if (!request) return errors::Fail(errors::Wrap("create request", request.error()));
  // Set after the URL has been accepted; a malformed base URL has already returned with failure
  // still empty.
  request->headers = {{"Content-Type", "application/json"},
                      {"Authorization", "Bearer " + api_key_}};

  auto response = http_.Do(ctx, *request);
  failure = "parse";  // from here on, unless something else failed first
  // No response means the exchange itself failed, so the kind comes from the HTTP client's error
  // and replaces "parse".
  if (!response) {
    failure = http::CallFailureKind(response.error());
    // The answer had begun: the failure is one of reading its body.
    if (response.error().As<http::BodyReadError>() != nullptr) {
      return errors::Fail(errors::Wrap("read response", response.error()));
    }
    return errors::Fail(errors::Wrap("llm request", response.error()));
  }
  // Only 400 and above count as refusals. A 302 goes on to be decoded like a 200, and its choices
  // are used if it has them.
  if (response->status >= 400) {
    failure = "http_status";
    // The message copies the body before the next statement moves it into the detail. CompleteJSON
    // later reads code and body from that detail, not from the text.
    std::string message = fmt::format("llm http {}: {}", response->status, response->body);
    return errors::Fail(errors::Error::WithDetail(
        std::move(message), HTTPStatusError{response->status, std::move(response->body)}));
  }
  ChatResponse parsed;
  if (auto st = json::Decode(response->body, parsed); !st) {
    return errors::Fail(errors::Wrap("decode response", st.error()));
  }
  // Checked before the choices, so an answer holding both an error and choices fails.
  if (parsed.error) {
    failure = "api_error";
    return errors::Fail("llm error: " + parsed.error->message);
  }
  // The kind is still "parse" here: the answer was readable but held nothing to return.
  if (parsed.choices.empty()) return errors::Fail("llm returned no choices");
  return std::move(parsed.choices.front().message.content);
}

errors::Result<std::string> ChatClient::Complete(const ctx::Context& ctx, std::string_view system,
                                                 std::string_view user) {
  return complete(ctx, system, user, false);
}

namespace {

// 400 and 422 count whatever the body says, other 4xx codes only when the body names the field. A
// 403 with "response_format not allowed" is retried; a plain 401 or a 500 is not.
bool refusesJSONMode(const HTTPStatusError& status) {
  if (status.Code == 400 || status.Code == 422) return true;
  return status.Code >= 400 && status.Code < 500 && status.Body.find("response_format") != std::string::npos;
}

}  // namespace

errors::Result<std::string> ChatClient::CompleteJSON(const ctx::Context& ctx,
                                                     std::string_view system,
                                                     std::string_view user) {
  // Each attempt passes through complete, so a refused first try and its retry reach the observer
  // as two requests.
  auto answer = complete(ctx, system, user, true);
  if (answer) return answer;
  // Some endpoints do not know JSON mode and refuse it (400 or 422, or
  // another refusal that names the field); ask once more without it.
  // Decided per call: a later call tries JSON mode again.
  if (const auto* status = answer.error().As<HTTPStatusError>(); status != nullptr && refusesJSONMode(*status)) {
    log::Default().Warn(fmt::format("LLM rejected response_format:json_object (HTTP {}), retrying without it",
                                    status->Code));
    // The outcome of this second try is final: after 400 and then 500, the caller sees the 500.
    return complete(ctx, system, user, false);
  }
  return answer;
}

}  // namespace ovrin::llm
