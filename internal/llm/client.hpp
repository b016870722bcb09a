#pragma once

// Asking an OpenAI-style chat-completions endpoint for one answer.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/json/reader.hpp"

namespace ovrin::llm {

// Client sends one system and one user message and returns the text of the
// first answer. Implementations are immutable and safe for concurrent use;
// the services hold it through this interface so that tests can fake it.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  virtual ~Client() = default;

  // One request without a response format.
  virtual errors::Result<std::string> Complete(const ctx::Context& ctx, std::string_view system,
                                               std::string_view user) = 0;
  // One request in JSON mode, retried once without it when the endpoint
  // answers 400.
  virtual errors::Result<std::string> CompleteJSON(const ctx::Context& ctx, std::string_view system,
                                                   std::string_view user) = 0;
};

// Construction settings, in the order the configuration lists them.
struct Config {
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  double Temperature = 0;
  // The longest one call may take (0 or less: 120 s).
  std::chrono::milliseconds Timeout{0};
  // Told of every request to the endpoint: its duration in seconds and, for
  // a failed one, its kind ("timeout", "canceled", "transport",
  // "http_status", "parse", "api_error"; empty when it worked). May be empty.
  std::function<void(double seconds, std::string_view failure)> Observe = nullptr;
};

// The detail of an answer with status 400 or more; its message is
// "llm http <code>: <body>". Found anywhere in a chain with As<HTTPStatusError>().
struct HTTPStatusError {
  int Code = 0;
  std::string Body;
};

// The HTTP client, or null when no API key is configured.
std::shared_ptr<Client> New(const Config& cfg);

// The text inside a fenced code block that encloses the whole answer (plain
// or labelled json), else the trimmed text.
std::string StripMarkdownFences(std::string_view s);

// Where a JSON object may begin in a model's answer that is not JSON as a
// whole: each "{" in turn, at most this many.
inline constexpr std::size_t kMaxJSONStarts = 64;

// Decodes a model's answer into a fresh T, which must have a json::Schema:
// the answer with an enclosing fence removed; when that is not JSON, the
// first complete JSON object in the answer (models put a sentence before a
// fenced or bare object, or a remark after it). An object that is complete
// but not T's decides: nothing nested in it is tried instead. A failure
// gives "invalid JSON: <cause>" with the cause of the first attempt.
template <class T>
errors::Result<T> ParseJSON(std::string_view raw) {
  T out{};
  const std::string inner = StripMarkdownFences(raw);
  auto st = json::Decode(inner, out);
  if (st) return out;
  std::size_t at = 0;
  for (std::size_t tries = 0; tries < kMaxJSONStarts; ++tries, ++at) {
    at = raw.find('{', at);
    if (at == std::string_view::npos) break;
    auto object = json::ReadRaw(raw.substr(at));
    if (!object) continue;  // not JSON from here: a brace in the prose
    T candidate{};
    if (json::Decode(object->text, candidate)) return candidate;
    break;
  }
  return errors::Fail(errors::Wrap("invalid JSON", st.error()));
}

}  // namespace ovrin::llm
