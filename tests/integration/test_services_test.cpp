// The test database servers answer where the env file says they do.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/test_services.hpp"

namespace {

// True only means that something accepted a TCP connection; no database protocol is spoken. host
// must be a numeric IPv4 address, as inet_pton looks up no names, and std::stoi throws if port
// does not start with a number.
bool Reachable(const std::string& host, const std::string& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(TestServices, PostgreSQLAnswers) {
  OVRIN_REQUIRE_TEST_SERVICE(host, "OVRIN_TEST_PG_HOST");
  OVRIN_REQUIRE_TEST_SERVICE(port, "OVRIN_TEST_PG_PORT");
  OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_PG_DSN");
  EXPECT_TRUE(Reachable(host, port));
  EXPECT_TRUE(dsn.starts_with("postgres://"));
}

TEST(TestServices, MariaDBAnswers) {
  OVRIN_REQUIRE_TEST_SERVICE(host, "OVRIN_TEST_MYSQL_HOST");
  OVRIN_REQUIRE_TEST_SERVICE(port, "OVRIN_TEST_MYSQL_PORT");
  OVRIN_REQUIRE_TEST_SERVICE(dsn, "OVRIN_TEST_MYSQL_DSN");
  EXPECT_TRUE(Reachable(host, port));
  // Ties the DSN to the two separate variables: with port 3306 it must hold the host followed by
  // ":3306)/", so the env file cannot name two different servers.
  EXPECT_NE(dsn.find("@tcp(" + host + ":" + port + ")/"), std::string::npos);
}

}  // namespace
