#pragma once

// A private TLS-only MariaDB (tests/e2e/tls_mariadb.py) as a child process
// of a C++ test: a throw-away CA, a server certificate for the given names,
// a password user with every right on the database "test". The server stops
// and its files go when the object does, or when the test process dies (the
// script sees its standard input close).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/json/reader.hpp"
#include "tests/support/python_process.hpp"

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

  [[nodiscard]] bool Running() const { return process_.Started() && coords_.port > 0; }
  [[nodiscard]] const TLSMariaDBCoordinates& Coordinates() const { return coords_; }
  // user:password@tcp(host:port)/test?parseTime=true&tls=true
  [[nodiscard]] std::string DSN(const std::string& host = {}) const {
    return coords_.user + ":" + coords_.password + "@tcp(" + (host.empty() ? coords_.host : host) + ":" +
           std::to_string(coords_.port) + ")/" + coords_.database + "?parseTime=true&tls=true";
  }

 private:
  void Start(const std::vector<std::string>& names) {
    std::vector<std::string> args = {std::string(OVRIN_SOURCE_DIR) + "/tests/e2e/tls_mariadb.py"};
    for (const auto& n : names) {
      args.emplace_back("--name");
      args.push_back(n);
    }
    // The first line is the coordinates, once the server is ready: a few
    // seconds, ten times more on a busy machine.
    const std::string line = process_.Start(args, std::chrono::seconds(180));
    if (!process_.Started()) return;
    if (auto st = json::Decode(line, coords_); !st || !coords_.error.empty() || coords_.port <= 0) {
      ADD_FAILURE() << "the TLS MariaDB did not start: " << (coords_.error.empty() ? line : coords_.error);
      coords_.port = 0;
    }
  }

  // Closing its input makes the script stop the server and clean up.
  void Stop() { process_.Stop(); }

  TLSMariaDBCoordinates coords_;
  PythonProcess process_;
};

}  // namespace ovrin::testing
