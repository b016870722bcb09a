#pragma once

// A private TLS-only MariaDB (tests/e2e/tls_mariadb.py) as a child process
// of a C++ test: a throw-away CA, a server certificate for the given names,
// a password user with every right on the database "test". The server stops
// and its files go when the object does, or when the test process dies (the
// script sees its standard input close).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/json/reader.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace ovrin::testing {

struct TLSMariaDBCoordinates {
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string ca_file;
  std::string error;  // set when the server could not be started
};

inline const json::Schema<TLSMariaDBCoordinates>& JsonSchema(const TLSMariaDBCoordinates*) {
  static const auto s = json::Schema<TLSMariaDBCoordinates>()
                            .Field("host", &TLSMariaDBCoordinates::host)
                            .Field("port", &TLSMariaDBCoordinates::port)
                            .Field("user", &TLSMariaDBCoordinates::user)
                            .Field("password", &TLSMariaDBCoordinates::password)
                            .Field("database", &TLSMariaDBCoordinates::database)
                            .Field("ca_file", &TLSMariaDBCoordinates::ca_file)
                            .Field("error", &TLSMariaDBCoordinates::error);
  return s;
}

class TLSMariaDB {
 public:
  // names: what the server certificate is valid for (empty: 127.0.0.1 and
  // localhost).
  explicit TLSMariaDB(const std::vector<std::string>& names = {}) { Start(names); }
  ~TLSMariaDB() { Stop(); }
  TLSMariaDB(const TLSMariaDB&) = delete;
  TLSMariaDB& operator=(const TLSMariaDB&) = delete;

  [[nodiscard]] bool Running() const { return pid_ > 0 && coords_.port > 0; }
  [[nodiscard]] const TLSMariaDBCoordinates& Coordinates() const { return coords_; }
  // user:password@tcp(host:port)/test?parseTime=true&tls=true
  [[nodiscard]] std::string DSN(const std::string& host = {}) const {
    return coords_.user + ":" + coords_.password + "@tcp(" + (host.empty() ? coords_.host : host) + ":" +
           std::to_string(coords_.port) + ")/" + coords_.database + "?parseTime=true&tls=true";
  }

 private:
  void Start(const std::vector<std::string>& names) {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    std::vector<std::string> args = {"/usr/bin/python3", std::string(OVRIN_SOURCE_DIR) + "/tests/e2e/tls_mariadb.py"};
    for (const auto& n : names) {
      args.emplace_back("--name");
      args.push_back(n);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      ADD_FAILURE() << "cannot start tls_mariadb.py: " << rc;
      return;
    }
    // The first line is the coordinates, once the server is ready: a few
    // seconds, ten times more on a busy machine.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::array<char, 512> buf{};
      const ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n <= 0) break;
      line.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (auto st = json::Decode(line, coords_); !st || !coords_.error.empty() || coords_.port <= 0) {
      ADD_FAILURE() << "the TLS MariaDB did not start: " << (coords_.error.empty() ? line : coords_.error);
      coords_.port = 0;
    }
  }

  void Stop() {
    // Closing its input makes the script stop the server and clean up.
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  TLSMariaDBCoordinates coords_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace ovrin::testing
