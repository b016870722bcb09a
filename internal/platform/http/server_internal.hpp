#pragma once

// Private to the HTTP server: what server.cpp (listening, lifecycle) and
// connection.cpp (one client's requests) share. Nothing else includes it.

// ThreadSanitizer does not model the fences Asio places around handler
// calls (the scheduler's locks already order that memory), and g++ refuses
// them under -fsanitize=thread; without them the race reports stay exact.
#if defined(__SANITIZE_THREAD__) && !defined(BOOST_ASIO_DISABLE_FENCED_BLOCK)
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1
#endif
// Optimised builds inline Asio's scheduler into our files, and g++ 12 then
// reports null dereferences on paths Asio rules out; our -Werror must not
// turn library internals into build failures.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#pragma GCC diagnostic pop

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/platform/context/context.hpp"
#include "internal/platform/errors/errors.hpp"
#include "internal/platform/http/body_budget.hpp"
#include "internal/platform/http/server.hpp"
#include "internal/platform/http/worker_pool.hpp"

namespace ovrin::http {

namespace detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;

// What the server needs of a connection; the protocol lives in connection.cpp.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // Each runs on the connection's strand.
  virtual void Start() = 0;
  // Closes the connection if it sits between requests; otherwise it closes
  // after its current response.
  virtual void BeginShutdown() = 0;
  // Closes at once and ends the context of a request in progress (shutdown
  // past its grace period).
  virtual void Close() = 0;
  // Closes the connection if it has nothing of a request in progress.
  virtual void CloseIfIdle() = 0;

  [[nodiscard]] const Strand& GetStrand() const { return strand_; }

  // Since when (steady clock, in its ticks) the connection has had nothing
  // of a request in progress; 0 while it has. Written on the strand, read
  // by the accept path to pick the connection to close for a new one.
  std::atomic<Clock::rep> idle_since{0};

 protected:
  explicit Connection(Strand strand) : strand_(std::move(strand)) {}

 private:
  const Strand strand_;
};

std::shared_ptr<Connection> NewConnection(Server::Impl& srv, Socket socket,
                                          std::string remote_addr);

}  // namespace detail

class Server::Impl {
 public:
  Impl(ServerOptions options, std::shared_ptr<Handler> handler);
  ~Impl();

  errors::Status Listen();
  errors::Status Serve();
  errors::Status Shutdown(const ctx::Context& ctx);
  errors::Status WaitHandlers(const ctx::Context& ctx);

  // False when the connection may not stay: the server is shutting down,
  // or it is at its connection limit with no idle connection to close.
  bool Register(const std::shared_ptr<detail::Connection>& conn);
  void Unregister(detail::Connection* conn);

  const ServerOptions opt;
  const std::shared_ptr<Handler> handler;
  // Smallest enabled phase time-out: a connection's timer never waits longer.
  std::chrono::nanoseconds min_timeout{0};
  std::uint32_t header_limit;
  // Largest body buffered for one request: no more than the whole budget.
  std::uint64_t body_limit;
  detail::BodyBudget body_budget;
  // Largest body spooled for one request: no more than the whole budget.
  std::uint64_t spool_limit;
  // What spooled bodies hold on disk, across connections.
  detail::BodyBudget spool_budget;
  // Parent of every request context; cancelled when shutdown runs out of time.
  const ctx::CancelableContext base;
  // Set when shutdown begins: every response from then on closes its connection.
  std::atomic<bool> stopping{false};
  std::atomic<std::uint16_t> port{0};
  const std::shared_ptr<ConnectionStats> stats = std::make_shared<ConnectionStats>();

  // Connections alive. Declared before the io_context: destroying it
  // destroys queued handlers, whose connections then unregister here.
  std::mutex reg_mu;
  std::condition_variable reg_cv;
  std::unordered_map<detail::Connection*, std::weak_ptr<detail::Connection>> conns;
  bool shutting_down = false;

  detail::asio::io_context ioc;
  WorkerPool pool;

 private:
  void DoAccept();
  void OnAccept(const detail::ErrorCode& ec, detail::Socket socket);
  void RunIo();
  bool WaitDrained(const ctx::Context& ctx);
  std::vector<std::shared_ptr<detail::Connection>> LiveConnections();
  detail::ErrorCode Bind(const detail::tcp::endpoint& ep, bool dual_stack, std::string& cause);
  // Under reg_mu: claims the connection idle longest, or null when none is.
  std::shared_ptr<detail::Connection> ClaimIdlest();

  unsigned io_threads;
  detail::tcp::acceptor acceptor;           // on its own strand
  detail::asio::steady_timer accept_retry;  // same strand
  std::chrono::milliseconds accept_delay{0};

  std::mutex life_mu;
  std::condition_variable life_cv;
  bool listening = false;
  bool stopped = false;
  bool serve_started = false;
  bool serve_done = false;
  bool shutdown_done = false;
  std::optional<detail::asio::executor_work_guard<detail::asio::io_context::executor_type>> work;
};

}  // namespace ovrin::http
