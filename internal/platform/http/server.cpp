#include "internal/platform/http/server.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "internal/platform/http/server_internal.hpp"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#pragma GCC diagnostic pop

#include "internal/platform/log/log.hpp"

namespace ovrin::http {

using namespace detail;  // NOLINT(google-build-using-namespace): this file implements them

namespace {

std::string FormatRemote(const tcp::endpoint& ep) {
  try {
    asio::ip::address addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    }
    std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
    out.push_back(':');
    out.append(std::to_string(ep.port()));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port" or ":port", as listen addresses are written.
std::optional<HostPort> SplitHostPort(std::string_view address, std::string& cause) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    cause = "address " + std::string(address) + ": missing port in address";
    return std::nullopt;
  }
  std::string_view host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      cause = "address " + std::string(address) + ": missing ']' in address";
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    cause = "address " + std::string(address) + ": too many colons in address";
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A service name as /etc/services spells them: letters, digits and inner
// hyphens, with at least one letter.
bool IsServiceName(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  bool letter = false;
  for (const char c : s) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && !IsDigit(c) && c != '-') return false;
    letter = letter || alpha;
  }
  return letter;
}

// The endpoint to bind: the host as given (or "any" when empty) and the port
// resolved the way the system resolves service names.
std::optional<tcp::endpoint> Resolve(const HostPort& hp, std::string& cause) {
  std::string port = hp.port.empty() ? "0" : hp.port;
  const bool numeric = std::all_of(port.begin(), port.end(), IsDigit);
  if (numeric) {
    if (port.size() > 5 || std::stoul(port) > 65535) {
      cause = "address " + port + ": invalid port";
      return std::nullopt;
    }
  } else if (!IsServiceName(port)) {
    // The system's lookup would skip leading blanks or read a sign; a port
    // text means exactly what it says or nothing.
    cause = "lookup tcp/" + port + ": unknown port";
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | (numeric ? AI_NUMERICSERV : 0);
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = hp.host.empty() ? AF_INET : AF_UNSPEC;
  addrinfo* found = nullptr;
  const int rc =
      getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    cause = "lookup " + (hp.host.empty() ? "tcp/" + port : hp.host) + ": " +
            (rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc));
    return std::nullopt;
  }
  tcp::endpoint ep;
  if (found->ai_addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), found->ai_addr, found->ai_addrlen);
    ep.resize(found->ai_addrlen);
  }
  freeaddrinfo(found);
  return ep;
}

}  // namespace

Server::Impl::Impl(ServerOptions options, std::shared_ptr<Handler> h)
    : opt(std::move(options)),
      handler(std::move(h)),
      header_limit(static_cast<std::uint32_t>(
          std::min<std::size_t>(opt.max_header_bytes, std::numeric_limits<std::uint32_t>::max()))),
      body_limit(std::min(opt.max_body_bytes, opt.body_budget_bytes)),
      body_budget(opt.body_budget_bytes),
      spool_limit(std::min(opt.spool_max_body_bytes, opt.spool_budget_bytes)),
      spool_budget(opt.spool_budget_bytes),
      base(ctx::WithCancel(ctx::Context::Background())),
      ioc(static_cast<int>(opt.io_threads != 0
                               ? opt.io_threads
                               : std::max(1U, std::thread::hardware_concurrency()))),
      pool(opt.max_workers),
      io_threads(opt.io_threads != 0 ? opt.io_threads
                                     : std::max(1U, std::thread::hardware_concurrency())),
      acceptor(asio::make_strand(ioc)),
      accept_retry(acceptor.get_executor()) {
  for (auto t : {opt.read_timeout, opt.write_timeout, opt.idle_timeout}) {
    if (t.count() > 0 && (min_timeout.count() == 0 || t < min_timeout)) min_timeout = t;
  }
}

Server::Impl::~Impl() {
  pool.Close();
}

ErrorCode Server::Impl::Bind(const tcp::endpoint& ep, bool dual_stack, std::string& cause) {
  ErrorCode ec;
  if (acceptor.open(ep.protocol(), ec); ec) {
    cause = "socket: " + ec.message();
    return ec;
  }
  ErrorCode ignored;
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ignored);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
  if (acceptor.bind(ep, ec); ec) {
    cause = "bind: " + ec.message();
  } else if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    cause = "listen: " + ec.message();
  }
  if (ec) acceptor.close(ignored);
  return ec;
}

errors::Status Server::Impl::Listen() {
  const std::string prefix = "listen tcp " + opt.address + ": ";
  std::lock_guard lock(life_mu);
  if (stopped) return errors::Fail(prefix + "server closed");
  if (listening) return errors::Fail(prefix + "already listening");
  std::string cause;
  auto hp = SplitHostPort(opt.address, cause);
  if (!hp) return errors::Fail(prefix + cause);
  auto ep = Resolve(*hp, cause);
  if (!ep) return errors::Fail(prefix + cause);
  if (hp->host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone where the
    // machine has no IPv6.
    const tcp::endpoint any6(tcp::v6(), ep->port());
    if (const ErrorCode ec = Bind(any6, true, cause); ec) {
      if (ec != boost::system::errc::address_family_not_supported &&
          ec != boost::system::errc::address_not_available) {
        return errors::Fail(prefix + cause);
      }
      if (Bind(tcp::endpoint(tcp::v4(), ep->port()), false, cause)) {
        return errors::Fail(prefix + cause);
      }
    }
  } else if (Bind(*ep, false, cause)) {
    return errors::Fail(prefix + cause);
  }
  ErrorCode ec;
  port.store(acceptor.local_endpoint(ec).port());
  listening = true;
  return {};
}

errors::Status Server::Impl::Serve() {
  {
    std::lock_guard lock(life_mu);
    if (stopped) return {};
    if (!listening) return errors::Fail("http: Serve called before Listen");
    if (serve_started) return errors::Fail("http: Serve called twice");
    serve_started = true;
    work.emplace(ioc.get_executor());
  }
  asio::post(acceptor.get_executor(), [this] { DoAccept(); });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) {
    try {
      threads.emplace_back([this] { RunIo(); });
    } catch (const std::system_error& e) {
      log::Default().Error("http: cannot start I/O thread", {{"err", e.what()}});
      break;
    }
  }
  RunIo();
  for (auto& t : threads) t.join();
  std::lock_guard lock(life_mu);
  serve_done = true;
  life_cv.notify_all();
  return {};
}

void Server::Impl::RunIo() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::Default().Error("http: I/O handler failed", {{"err", e.what()}});
    } catch (...) {
      log::Default().Error("http: I/O handler failed", {{"err", "unknown exception"}});
    }
  }
}

void Server::Impl::DoAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](const ErrorCode& ec, Socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(const ErrorCode& ec, Socket socket) {
  if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    const bool out_of_resources = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                                  ec == asio::error::no_buffer_space ||
                                  ec == asio::error::no_memory;
    if (!out_of_resources) return DoAccept();
    // Out of descriptors or memory: back off instead of spinning, as the
    // condition lasts until some connection closes.
    accept_delay = accept_delay.count() == 0
                       ? std::chrono::milliseconds(5)
                       : std::min(accept_delay * 2, std::chrono::milliseconds(1000));
    log::Default().Error("http: accept failed; retrying",
                         {{"err", ec.message()}, {"delay", accept_delay}});
    accept_retry.expires_after(accept_delay);
    accept_retry.async_wait([this](const ErrorCode& wait_ec) {
      if (!wait_ec && acceptor.is_open()) DoAccept();
    });
    return;
  }
  accept_delay = std::chrono::milliseconds(0);
  DoAccept();

  ErrorCode opt_ec;
  socket.set_option(tcp::no_delay(true), opt_ec);
  const tcp::endpoint remote = socket.remote_endpoint(opt_ec);
  if (opt_ec) return;  // gone already
  auto conn = NewConnection(*this, std::move(socket), FormatRemote(remote));
  if (!Register(conn)) return;
  asio::dispatch(conn->GetStrand(), [conn] { conn->Start(); });
}

bool Server::Impl::Register(const std::shared_ptr<Connection>& conn) {
  std::shared_ptr<Connection> idlest;
  {
    std::lock_guard lock(reg_mu);
    if (shutting_down) return false;
    if (opt.max_connections != 0 && conns.size() >= opt.max_connections) {
      // As a busy proxy does: an idle client can reconnect when it has
      // something to ask; the new one would get nothing at all.
      idlest = ClaimIdlest();
      if (!idlest) {
        stats->refused.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      stats->idle_closed.fetch_add(1, std::memory_order_relaxed);
    }
    conns.emplace(conn.get(), conn);
    stats->open.store(static_cast<std::int64_t>(conns.size()), std::memory_order_relaxed);
  }
  // Its strand checks again: one that has just received a request stays,
  // and the limit is passed by one until a connection closes.
  if (idlest) asio::post(idlest->GetStrand(), [idlest] { idlest->CloseIfIdle(); });
  return true;
}

std::shared_ptr<Connection> Server::Impl::ClaimIdlest() {
  // A scan only when the limit is reached; cheaper than keeping every
  // connection in order on each request it serves.
  Connection* idlest = nullptr;
  Clock::rep since = 0;
  for (const auto& [raw, weak] : conns) {
    // Alive: a connection leaves the map under reg_mu before it is destroyed.
    const Clock::rep t = raw->idle_since.load(std::memory_order_relaxed);
    if (t != 0 && (idlest == nullptr || t < since)) {
      idlest = raw;
      since = t;
    }
  }
  if (idlest == nullptr) return nullptr;
  // Claimed: the next accept picks another one.
  idlest->idle_since.store(0, std::memory_order_relaxed);
  return conns[idlest].lock();
}

void Server::Impl::Unregister(Connection* conn) {
  std::lock_guard lock(reg_mu);
  conns.erase(conn);
  stats->open.store(static_cast<std::int64_t>(conns.size()), std::memory_order_relaxed);
  if (shutting_down && conns.empty()) reg_cv.notify_all();
}

std::vector<std::shared_ptr<Connection>> Server::Impl::LiveConnections() {
  std::vector<std::shared_ptr<Connection>> live;
  std::lock_guard lock(reg_mu);
  live.reserve(conns.size());
  for (auto& [raw, weak] : conns) {
    if (auto conn = weak.lock()) live.push_back(std::move(conn));
  }
  return live;
}

bool Server::Impl::WaitDrained(const ctx::Context& ctx) {
  bool ended = false;
  auto registration = ctx.OnCancel([this, &ended] {
    std::lock_guard lock(reg_mu);
    ended = true;
    reg_cv.notify_all();
  });
  bool drained = false;
  {
    std::unique_lock lock(reg_mu);
    reg_cv.wait(lock, [&] { return conns.empty() || ended; });
    drained = conns.empty();
  }
  registration.Reset();  // outside reg_mu: it may wait for the callback above
  return drained;
}

errors::Status Server::Impl::Shutdown(const ctx::Context& ctx) {
  {
    std::unique_lock lock(life_mu);
    if (stopped) {
      life_cv.wait(lock, [&] { return shutdown_done; });
      return {};
    }
    stopped = true;
    if (!serve_started) {
      // No I/O thread runs, so the acceptor can be closed from here.
      ErrorCode ec;
      acceptor.close(ec);
      lock.unlock();
      pool.Close();
      lock.lock();
      shutdown_done = true;
      life_cv.notify_all();
      return {};
    }
  }

  {
    std::lock_guard lock(reg_mu);
    shutting_down = true;
    stopping.store(true);
  }
  asio::post(acceptor.get_executor(), [this] {
    ErrorCode ec;
    acceptor.close(ec);
    accept_retry.cancel();
  });
  for (auto& conn : LiveConnections()) {
    asio::post(conn->GetStrand(), [conn] { conn->BeginShutdown(); });
  }

  errors::Status result;
  const bool drained = WaitDrained(ctx);
  if (!drained) {
    result = std::unexpected(ctx.Err().value_or(ctx::ErrDeadlineExceeded));
    // Out of time: every connection closes whatever it is doing, and
    // handlers see their contexts end. The closes are queued on each strand
    // first, so a handler that returns at once finds its connection gone
    // instead of still sending its answer.
    for (auto& conn : LiveConnections()) {
      asio::post(conn->GetStrand(), [conn] { conn->Close(); });
    }
    base.cancel();
    // A handler that ignores its context is not waited for here: the
    // caller goes on with its own shutdown and decides (WaitHandlers) how
    // long it still gives them. Requests queued for a worker never start.
    pool.Abandon();
  }

  // With the acceptor and every connection closed, the I/O threads run out
  // of work; handlers still running hold no work of theirs. One that
  // returns later posts its answer to a context that no longer runs, where
  // it is dropped with the server.
  std::unique_lock lock(life_mu);
  work.reset();
  life_cv.wait(lock, [&] { return serve_done; });
  lock.unlock();
  if (drained) pool.Close();
  lock.lock();
  shutdown_done = true;
  life_cv.notify_all();
  return result;
}

errors::Status Server::Impl::WaitHandlers(const ctx::Context& ctx) {
  {
    std::lock_guard lock(life_mu);
    if (!shutdown_done) return errors::Fail("http: WaitHandlers called before Shutdown");
  }
  if (pool.WaitStopped(ctx)) return {};
  return std::unexpected(ctx.Err().value_or(ctx::ErrDeadlineExceeded));
}

Server::Server(ServerOptions options, std::shared_ptr<Handler> handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  // A server dropped while serving stops at once rather than leave threads
  // behind.
  auto expired = ctx::WithCancel(ctx::Context::Background());
  expired.cancel();
  (void)impl_->Shutdown(expired.context);
}

errors::Status Server::Listen() {
  return impl_->Listen();
}
errors::Status Server::Serve() {
  return impl_->Serve();
}
errors::Status Server::Shutdown(const ctx::Context& ctx) {
  return impl_->Shutdown(ctx);
}
errors::Status Server::WaitHandlers(const ctx::Context& ctx) {
  return impl_->WaitHandlers(ctx);
}
std::uint16_t Server::Port() const {
  return impl_->port.load();
}
std::shared_ptr<const ConnectionStats> Server::Stats() const {
  return impl_->stats;
}

}  // namespace ovrin::http
