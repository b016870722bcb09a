#pragma once

// Calling outside HTTP services (model endpoints, the provisioning API).
//
// One Client per outside service: it keeps a small pool of transfer handles,
// each with its open connection, so calls from any thread reuse warm
// connections. Every call is bounded by the client's overall time-out and by
// the caller's context: cancelling the context ends the transfer at once
// (the transfer loop is woken, no thread is left behind). Redirects are not
// followed, TLS peers are verified, and response bodies are capped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"

namespace ovrin::http {

struct ClientOptions {
  // Bounds each call as a whole: connecting, sending and reading the whole
  // response. Must be positive.
  std::chrono::milliseconds timeout{30'000};
  // A response whose body is longer fails (after reading at most this much).
  std::size_t max_response_bytes = std::size_t{4} << 20;
  // PEM file of the certificate authorities to trust instead of the
  // system's store; empty for the system store.
  std::string ca_file;
  // Idle transfer handles kept, with their connections, for later calls.
  std::size_t max_idle = 8;
  std::string user_agent = "ovrin-server";
};

// Header fields in order; names compare without regard to letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of the field, or empty.
std::string_view HeaderValue(const HeaderList& headers, std::string_view name);

struct ClientRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
};

// A request with a checked method and an absolute URL. Fails with
// `invalid method "X"` or `parse URL "...": <reason>` (a password in the URL
// is masked).
errors::Result<ClientRequest> NewRequest(std::string_view method, std::string url,
                                         std::string body = {});

struct ClientResponse {
  int status = 0;
  HeaderList headers;  // of the final response, in arrival order
  std::string body;
};

// Details that failed calls carry, found with Error::As<...>().
//
// The client's own time-out ended the call (a context that ended reports
// its own error instead: ctx::ErrCanceled or ctx::ErrDeadlineExceeded).
struct TimeoutError {
  std::chrono::milliseconds timeout;
};
// The body was longer than max_response_bytes.
struct BodyTooLargeError {
  std::size_t limit = 0;
};
// The failure struck after the status and headers had arrived, while the
// body was being read; status is the answer's status code.
struct BodyReadError {
  int status = 0;
};

// Thread-safe; must outlive the calls made through it.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Any status is a success
  // here; a failure's message is "<METHOD> <url>: <reason>".
  errors::Result<ClientResponse> Do(const ctx::Context& ctx, const ClientRequest& request) const;

  [[nodiscard]] const ClientOptions& Options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Told of each call made to an outside endpoint: how long it took, and for
// a failed one its kind (empty for a call that worked).
using CallObserver = std::function<void(double seconds, std::string_view failure)>;

// The kind of a failure of Client::Do: "timeout" (the client's time-out or
// the caller's deadline), "canceled" (the caller's context ended), or
// "transport" (anything else: connecting, TLS, a broken or oversized answer).
std::string_view CallFailureKind(const errors::Error& err);

// The URL with the password of its user part masked, for messages.
std::string RedactURL(std::string_view url);

}  // namespace ovrin::http
