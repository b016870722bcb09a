#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/http.hpp"

namespace ovrin::http {

// How slowly a streamed request body (Handler::StreamsBody) may arrive once
// its head is in. A zero field checks nothing of its kind.
struct BodyPace {
  // Longest wait for the next bytes of the body.
  std::chrono::nanoseconds idle_timeout{0};
  // Each rate_window must bring at least min_bytes_per_second on average.
  std::uint64_t min_bytes_per_second = 0;
  std::chrono::nanoseconds rate_window{0};
};

struct ServerOptions {
  // ":8080" listens on every interface; "127.0.0.1:0" on loopback, any free port.
  std::string address = ":8080";
  // Whole request, body included, from its first byte.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(10);
  // From the end of reading the request to the end of writing the response.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // Waiting for the next request on a kept-alive connection.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::size_t max_header_bytes = std::size_t{1} << 20;
  // Largest body read whole before the handler runs; a larger declared
  // length is refused with 413 before any of the body is read.
  std::uint64_t max_body_bytes = std::uint64_t{16} << 20;
  // All bodies buffered at once, across connections. A request whose body
  // would overrun it is refused with 503 and Retry-After instead of being
  // read. Streamed bodies (Handler::StreamsBody) do not count.
  std::uint64_t body_budget_bytes = std::uint64_t{256} << 20;
  // 0: one per core.
  unsigned io_threads = 0;
  // Upper bound on handlers running at once; threads are started on demand.
  unsigned max_workers = 256;
  // Client connections open at once; 0: no limit. At the limit a new
  // connection makes room by closing the one idle longest (between
  // requests, or not yet sent anything); when none is idle it is closed at
  // once.
  std::size_t max_connections = 0;
  // Unset: a streamed or spooled body, like any other, must arrive within read_timeout
  // from the request's first byte. Set: only the head must; the body is held
  // to this pace instead, so a large upload over a slow but steady link
  // finishes while a stalled or trickling one is cut. Time the connection
  // spends waiting for the handler to read what it has counts for neither.
  std::optional<BodyPace> streamed_body_pace{};
  // Spooled bodies (Handler::SpoolsBody): where their files go (created
  // when missing, empty: TMPDIR or /tmp; the files have no names there), the largest one spooled
  // (a longer body is cut at it, see SpoolsBody), and the bytes all of them
  // may hold on disk at once. A body that would overrun the budget is
  // refused with 503 and Retry-After; one whose file cannot be written too.
  // Spooled bodies keep to streamed_body_pace like streamed ones.
  std::string spool_dir{};
  std::uint64_t spool_max_body_bytes = std::uint64_t{64} << 20;
  std::uint64_t spool_budget_bytes = std::uint64_t{2048} << 20;
};

// What the server did with its connections, for metrics; read at any time.
struct ConnectionStats {
  std::atomic<std::int64_t> open{0};
  // Closed at once on arrival: the limit was reached and none was idle.
  std::atomic<std::uint64_t> refused{0};
  // Idle connections closed to make room for a new one.
  std::atomic<std::uint64_t> idle_closed{0};
};

// An HTTP/1.1 server: I/O on a few threads, handlers on a worker pool where
// they may block. Listen, then Serve (blocks) on one thread; Shutdown from
// another ends Serve.
class Server {
 public:
  Server(ServerOptions options, std::shared_ptr<Handler> handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Binds and listens. Fails for a taken port or a malformed address with
  // "listen tcp <address>: <cause>".
  errors::Status Listen();
  // Serves until Shutdown; returns success after a shutdown.
  errors::Status Serve();
  // Stops accepting, closes idle connections and waits for requests in
  // progress until ctx ends. Then, if some still run, closes every
  // connection, cancels the handlers' contexts and returns ctx's error
  // without waiting for them (WaitHandlers does). Serve returns in both cases.
  errors::Status Shutdown(const ctx::Context& ctx);
  // After Shutdown: waits until no handler runs any more, or ctx ends (then
  // fails with ctx's error). The server must outlive its handlers: destroying
  // it waits for them.
  errors::Status WaitHandlers(const ctx::Context& ctx);

  // The port actually bound (useful with port 0); 0 before Listen.
  [[nodiscard]] std::uint16_t Port() const;
  [[nodiscard]] std::shared_ptr<const ConnectionStats> Stats() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrin::http
