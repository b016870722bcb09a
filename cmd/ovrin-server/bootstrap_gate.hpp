#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/http.hpp"
#include "internal/platform/http/router.hpp"

namespace ovrin::server {

// What a finished start-up leaves for the shutdown to stop and close, in the
// order the shutdown runs them. Each may be empty.
struct ShutdownHooks {
  std::function<void()> stop_worker;               // before the HTTP server stops
  std::function<void()> drain_background_writes;   // after it, before the pool closes
  std::function<void()> close_pool;
  std::function<void()> close_database;
};

// The only handler of the listener: answers 503 while the service starts
// (loading) or after start-up failed (failed), and hands every request to
// the router once it is ready. Ready and failed are final.
class BootstrapGate final : public http::Handler {
 public:
  BootstrapGate();
  // guard wraps the gate's own answers (the router brings its own chain):
  // they name the service and a failed start-up's reason, which a page that
  // rebinds a name to this machine must not read either.
  explicit BootstrapGate(const http::Middleware& guard);

  void SetReady(std::shared_ptr<http::Handler> handler, ShutdownHooks hooks);
  void SetError(errors::Error err);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  // The gate's own answers never block; the router decides for its requests.
  [[nodiscard]] bool ServesInline(const http::Request& r) const override;
  // The router decides once it is ready; the gate reads bodies whole.
  [[nodiscard]] bool StreamsBody(const http::Request& r) const override;
  [[nodiscard]] bool SpoolsBody(const http::Request& r) const override;
  // The router words the server's refusals once it is ready.
  void ServeRefusal(http::ResponseWriter& w, const http::Request& r) const override;

  // The hooks published by SetReady (empty before).
  [[nodiscard]] ShutdownHooks Hooks() const;

 private:
  // The router once ready, or null; it lives as long as the gate.
  [[nodiscard]] http::Handler* Router() const { return router_.load(std::memory_order_acquire); }
  void serveOwn(http::ResponseWriter& w, const http::Request& r) const;

  // The loading and failure answers, behind the guard.
  std::shared_ptr<http::Handler> own_;

  mutable std::shared_mutex mu_;
  // Published once the router is in place, so that a request reaches it
  // without the lock or a count of its users (both shared by all cores).
  std::atomic<http::Handler*> router_{nullptr};
  std::shared_ptr<http::Handler> handler_;
  // Routers replaced by a later SetReady, kept for requests still in them.
  std::vector<std::shared_ptr<http::Handler>> replaced_;
  std::optional<errors::Error> init_err_;
  ShutdownHooks hooks_;
};

void serveBootstrapLoading(http::ResponseWriter& w, const http::Request& r);
void serveBootstrapError(http::ResponseWriter& w, const http::Request& r, const errors::Error& err);

}  // namespace ovrin::server
