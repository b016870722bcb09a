#pragma once

// What the HTTP server's tests share: a client that controls every byte,
// request builders, a handler made of functions and a fixture that runs a
// server on a free loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/http/server.hpp"

namespace ovrin::http::testsupport {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for something that should happen much sooner.
inline constexpr auto kPatience = 5s;

struct Response {
  int status = 0;
  std::string head;
  std::string body;

  [[nodiscard]] std::string Header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return "<none>";
    const std::size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// A blocking HTTP/1.1 client over a plain socket, so that tests control
// every byte and can see exactly when the server closes.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Close(); }

  [[nodiscard]] bool Connected() const { return connected_; }

  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next response; nullopt when the connection ends first.
  std::optional<Response> Read(bool head_request = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    Response r;
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (r.head.size() < 12) return std::nullopt;
    r.status = std::stoi(r.head.substr(9, 3));
    const std::string length = r.Header("Content-Length");
    std::size_t want = 0;
    if (!head_request && length != "<none>") want = std::stoul(length);
    while (buf_.size() < want) {
      if (!Fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, want);
    buf_.erase(0, want);
    return r;
  }

  // Whether the server closes the connection within the limit; bytes that
  // arrive meanwhile are kept in Pending().
  bool WaitClosed(Clock::duration limit = kPatience) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (!Fill(deadline - Clock::now())) return !timed_out_;
    }
    return false;
  }

  [[nodiscard]] const std::string& Pending() const { return buf_; }

  [[nodiscard]] std::uint16_t LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill(Clock::duration limit = kPatience) {
    timed_out_ = false;
    pollfd p{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 1))) <= 0) {
      timed_out_ = true;
      return false;
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool timed_out_ = false;
  std::string buf_;
};

inline std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// The head of a POST to /p with these extra fields; the body follows.
inline std::string Post(std::string_view fields, std::string_view path = "/p") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
}

// A handler made of two functions, so that each test says only what it needs.
class TestHandler final : public Handler {
 public:
  using Serve = std::function<void(ResponseWriter&, Request&)>;
  using Inline = std::function<bool(const Request&)>;
  explicit TestHandler(Serve serve, Inline serves_inline = nullptr)
      : serve_(std::move(serve)), inline_(std::move(serves_inline)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { serve_(w, r); }
  [[nodiscard]] bool ServesInline(const Request& r) const override {
    return inline_ ? inline_(r) : false;
  }

 private:
  Serve serve_;
  Inline inline_;
};

inline std::shared_ptr<Handler> EchoPath() {
  return std::make_shared<TestHandler>([](ResponseWriter& w, Request& r) { w.Write(r.path); });
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<Handler> handler, ServerOptions opt = {},
             std::string address = "127.0.0.1:0") {
    opt.address = std::move(address);
    server_ = std::make_unique<Server>(opt, std::move(handler));
    auto listening = server_->Listen();
    ASSERT_TRUE(listening) << listening.error().Message();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  errors::Status Stop(const ctx::Context& ctx = ctx::Context::Background()) {
    auto st = server_->Shutdown(ctx);
    EXPECT_TRUE(serve_.get()) << "Serve must end with success after a shutdown";
    stopped_ = true;
    return st;
  }

  void TearDown() override {
    if (server_ && !stopped_) {
      auto cc = ctx::WithTimeout(ctx::Context::Background(), 2s);
      Stop(cc.context);
    }
  }

  [[nodiscard]] std::uint16_t Port() const { return server_->Port(); }

  std::unique_ptr<Server> server_;
  std::future<errors::Status> serve_;
  bool stopped_ = false;
};

}  // namespace ovrin::http::testsupport
