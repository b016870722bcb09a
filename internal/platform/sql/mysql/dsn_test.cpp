/*
 * Checks that ParseDSN splits strings as documented, that its errors are clear without giving away
 * the password, and that FormatDSN writes text which reads back to an equal Config. The parsing
 * tests run tables of strings against expected fields or message fragments. The formatting tests
 * mostly go from a Config to text and back and compare whole Configs with ==, so a field that one
 * direction forgets shows up as a difference, provided the test gives it a value other than its
 * default.
 */
#include "internal/platform/sql/mysql/dsn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ovrin::sql::mysql {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  std::string dsn;
  std::string user;
  std::string password;
  std::string net;
  std::string host;
  int port;
  std::string socket;
  std::string db;
};

// Covers where the credentials end, how an omitted network, address or port is filled in, and that
// only the database name is percent-decoded.
TEST(ParseDSN, Coordinates) {
  const std::vector<ParseCase> cases = {
      {"root:p@ss:w/rd@tcp(127.0.0.1:4000)/ovrins?parseTime=true&tls=true", "root", "p@ss:w/rd",
       "tcp", "127.0.0.1", 4000, "", "ovrins"},
      // Everything a generated password may hold, written as it is.
      {"u:a@b/c?d:e@tcp(x)/f@tcp(db.example:3307)/mem", "u", "a@b/c?d:e@tcp(x)/f", "tcp",
       "db.example", 3307, "", "mem"},
      {"u:100%off@tcp(h:1)/d", "u", "100%off", "tcp", "h", 1, "", "d"},
      // Credentials are never percent-decoded: other tools take them verbatim.
      {"u:ab%41@tcp(h:1)/d", "u", "ab%41", "tcp", "h", 1, "", "d"},
      {"u%40corp:p%3Aw%25@tcp(h:1)/d", "u%40corp", "p%3Aw%25", "tcp", "h", 1, "", "d"},
      {"a@b:x@y@tcp(h:1)/d", "a@b", "x@y", "tcp", "h", 1, "", "d"},
      {"u:a (b)&c=d?e f@tcp(h:1)/d%20b?parseTime=true", "u", "a (b)&c=d?e f", "tcp", "h", 1, "", "d b"},
      {"u:x)/y@tcp(h:1)/d", "u", "x)/y", "tcp", "h", 1, "", "d"},
      {"user@tcp(h)/d", "user", "", "tcp", "h", 3306, "", "d"},
      {"user:@tcp(h)/d", "user", "", "tcp", "h", 3306, "", "d"},
      {":secret@tcp(h)/d", "", "secret", "tcp", "h", 3306, "", "d"},
      {"u:p@tcp/d", "u", "p", "tcp", "127.0.0.1", 3306, "", "d"},
      {"u:p@tcp()/d", "u", "p", "tcp", "127.0.0.1", 3306, "", "d"},
      {"u:p@/d", "u", "p", "tcp", "127.0.0.1", 3306, "", "d"},
      {"/d", "", "", "tcp", "127.0.0.1", 3306, "", "d"},
      {"tcp(h:9)/", "", "", "tcp", "h", 9, "", ""},
      {"u:p@tcp([::1]:4000)/d", "u", "p", "tcp", "::1", 4000, "", "d"},
      {"u:p@tcp6([fe80::1])/d", "u", "p", "tcp6", "fe80::1", 3306, "", "d"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/d", "u", "p", "unix", "127.0.0.1", 3306,
       "/run/mysqld/mysqld.sock", "d"},
      {"u:p@unix/d", "u", "p", "unix", "127.0.0.1", 3306, "/tmp/mysql.sock", "d"},
      {"u:p@tcp(h:1)/my%2Fdb", "u", "p", "tcp", "h", 1, "", "my/db"},
  };
  for (const auto& c : cases) {
    // Adds the string to any failure message, since the expectations below are the same lines for
    // each case.
    SCOPED_TRACE(c.dsn);
    auto cfg = ParseDSN(c.dsn);
    // Has to be an ASSERT, because the lines after it dereference cfg.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    EXPECT_EQ(cfg->user, c.user);
    EXPECT_EQ(cfg->password, c.password);
    EXPECT_EQ(cfg->net, c.net);
    EXPECT_EQ(cfg->host, c.host);
    EXPECT_EQ(cfg->port, c.port);
    EXPECT_EQ(cfg->socket, c.socket);
    EXPECT_EQ(cfg->db, c.db);
  }
}

// Sets each parameter the parser knows in one string, then checks the defaults and the remaining
// tls values on their own.
TEST(ParseDSN, Parameters) {
  auto cfg = ParseDSN(
      "u:p@tcp(h:1)/"
      "d?parseTime=true&tls=skip-verify&timeout=5s&readTimeout=1m30s&writeTimeout=250ms"
      "&loc=Local&charset=utf8mb4,utf8&collation=utf8mb4_bin&multiStatements=1&interpolateParams="
      "true"
      "&maxAllowedPacket=0&rejectReadOnly=true&&note=a%26b");
  // The string also holds "&&", whose empty item must leave no entry in other_params, and "%26",
  // which must be decoded only after the split.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_TRUE(cfg->parse_time);
  EXPECT_EQ(cfg->tls, TLSMode::kSkipVerify);
  EXPECT_EQ(cfg->timeout, 5s);
  // "1m30s" adds up to 60 + 30 = 90 seconds.
  EXPECT_EQ(cfg->read_timeout, 90s);
  EXPECT_EQ(cfg->write_timeout, 250ms);
  EXPECT_EQ(cfg->loc, "Local");
  EXPECT_EQ(cfg->charset, "utf8mb4,utf8");
  EXPECT_EQ(cfg->collation, "utf8mb4_bin");
  EXPECT_TRUE(cfg->multi_statements);
  EXPECT_TRUE(cfg->interpolate_params);
  const std::vector<std::pair<std::string, std::string>> other = {
      {"maxAllowedPacket", "0"}, {"rejectReadOnly", "true"}, {"note", "a&b"}};
  // Compares the order as well, because unknown parameters are kept in the order written.
  EXPECT_EQ(cfg->other_params, other);

  // Without a query part the fields must keep the values Config starts with.
  auto defaults = ParseDSN("u:p@tcp(h:1)/d");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->parse_time);
  EXPECT_EQ(defaults->tls, TLSMode::kDisabled);
  EXPECT_EQ(defaults->timeout, 0s);
  EXPECT_EQ(defaults->loc, "UTC");

  const std::vector<std::pair<std::string, TLSMode>> tls = {{"true", TLSMode::kVerify},
                                                            {"false", TLSMode::kDisabled},
                                                            {"preferred", TLSMode::kPreferred}};
  for (const auto& [value, mode] : tls) {
    auto c = ParseDSN("u:p@tcp(h:1)/d?tls=" + value);
    ASSERT_TRUE(c.has_value()) << value;
    EXPECT_EQ(c->tls, mode) << value;
  }
}

// Each string has the password "hunter2" and one fault placed after it, so that the parser fails
// at different stages: finding the network part, reading the address, or applying a parameter.
TEST(ParseDSN, ErrorsNeverShowThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"u:hunter2@tcp(h:1)", "missing the slash"},
      {"u:hunter2@udp(h:1)/d", "unknown network \"udp\""},
      {"u:hunter2@tcp(h:99999)/d", "invalid port"},
      {"u:hunter2@tcp(h:x)/d", "invalid port"},
      {"u:hunter2@tcp(::1)/d", "brackets"},
      {"u:hunter2@tcp([::1/d", "malformed"},
      {"u:hunter2@tcp(h:1)/d?parseTime=yes", "invalid value for parseTime"},
      {"u:hunter2@tcp(h:1)/d?timeout=5", "invalid value for timeout"},
      {"u:hunter2@tcp(h:1)/d?timeout=-1s", "invalid value for timeout"},
      {"u:hunter2@tcp(h:1)/d?tls=custom", "tls \"custom\" is not supported"},
      {"u:hunter2@tcp(h:1)/d?loc=Europe%2FParis", "loc \"Europe/Paris\" is not supported"},
      {"u:hunter2@tcp(h:1)/d?collation=x%27%3B%20DROP", "invalid value for collation"},
  };
  for (const auto& [dsn, want] : cases) {
    SCOPED_TRACE(dsn);
    auto cfg = ParseDSN(dsn);
    ASSERT_FALSE(cfg.has_value());
    const std::string& msg = cfg.error().Message();
    // rfind with position 0 can only match at the very start, so this tests for a prefix.
    EXPECT_EQ(msg.rfind("invalid DSN: ", 0), 0U) << msg;
    EXPECT_NE(msg.find(want), std::string::npos) << msg;
    // The table's fragments would still match if a message also quoted the whole string; this line
    // catches that.
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  }
}

// Each awkward text serves as password, as part of the database name and, in the second round, as
// user name too. "@tcp(h:1)/d" is the hardest for the parser, since it looks like a network part
// of its own.
TEST(FormatDSN, ReadsBackAnyUserAndPassword) {
  const std::vector<std::string> awkward = {"",
                                            "@",
                                            ":",
                                            "/",
                                            "?",
                                            "%",
                                            "%40",
                                            "(",
                                            ")",
                                            "&",
                                            "=",
                                            " ",
                                            "a b",
                                            "p@ss:w/rd",
                                            "x)/y",
                                            "@tcp(h:1)/d",
                                            "\xc3\xa9t\xc3\xa9",
                                            "\xf0\x9f\x94\x91",
                                            "tab\tnl\n",
                                            "#frag",
                                            "+plus",
                                            "100%off"};
  for (const auto& secret : awkward) {
    // The fixed name "app" makes sure that each text is tested as a password, even those with ":"
    // that are refused as user names.
    for (const auto& user : {std::string("app"), secret}) {
      SCOPED_TRACE(std::string("user=").append(user).append(" password=").append(secret));
      Config cfg;
      cfg.user = user;
      cfg.password = secret;
      cfg.host = "db.internal";
      cfg.port = 4000;
      // The same text goes through the escaped half of the string here, while user and password go
      // through unescaped.
      cfg.db = "ovrin_" + secret;
      auto text = FormatDSN(cfg);
      if (user.find(':') != std::string::npos) {
        // The user ends at the first ":", so such a name has no string.
        ASSERT_FALSE(text.has_value());
        continue;
      }
      ASSERT_TRUE(text.has_value()) << text.error().Message();
      auto back = ParseDSN(*text);
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      // Compares the whole Config, so a piece of the password that slipped into the host or the
      // database name would be noticed.
      EXPECT_EQ(*back, cfg);
    }
  }
}

// Guards the second condition in Address, the one for a host that starts with "[" but holds no
// colon.
TEST(FormatDSN, ReadsBackAHostThatStartsWithABracket) {
  // Brackets hold the host as it is, so the host here is "[x", which must
  // be written in brackets again to read back.
  auto cfg = ParseDSN("u:p@tcp([[x]:3307)/d");
  // The parser takes the text between the first "[" and the first "]", which in "[[x]:3307" is
  // "[x".
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_EQ(cfg->host, "[x");
  auto text = FormatDSN(*cfg);
  ASSERT_TRUE(text.has_value());
  // Written without brackets the address would be "[x:3307", which the parser refuses as an
  // unterminated IPv6 address.
  auto back = ParseDSN(*text);
  ASSERT_TRUE(back.has_value()) << *text << ": " << back.error().Message();
  EXPECT_EQ(*back, *cfg);
}

TEST(FormatDSN, RefusesADatabaseNameItCouldNotReadBack) {
  Config cfg;
  cfg.user = "app";
  // The length is given because a string built from the literal alone would end at the NUL. It
  // counts 3 + 1 + 5 = 9 characters.
  cfg.db = std::string("mem\0ories", 9);
  auto text = FormatDSN(cfg);
  ASSERT_FALSE(text.has_value()) << *text;
  EXPECT_NE(text.error().Message().find("NUL in database name"), std::string::npos);
}

// Gives each optional parameter a value other than its default, since FormatDSN leaves defaults
// out and a parameter it forgot would otherwise go unnoticed. A new field in Config should be set
// here too.
TEST(FormatDSN, ReadsBackEveryParameter) {
  Config cfg;
  cfg.user = "u";
  cfg.password = "p";
  cfg.net = "tcp";
  // Holds colons, so it only reads back if Address writes it in brackets.
  cfg.host = "::1";
  cfg.port = 3306;
  cfg.db = "d";
  cfg.parse_time = true;
  cfg.tls = TLSMode::kPreferred;
  // Not a whole number of seconds, so a duration text that dropped the fraction would fail the
  // comparison.
  cfg.timeout = 1500ms;
  cfg.read_timeout = 30s;
  cfg.write_timeout = 2min;
  cfg.loc = "Local";
  cfg.charset = "utf8mb4,utf8";
  cfg.collation = "utf8mb4_general_ci";
  cfg.multi_statements = true;
  cfg.interpolate_params = true;
  // The first value holds both separators and must come back as one parameter; the second checks
  // that an empty value survives.
  cfg.other_params = {{"x", "a&b=c"}, {"y", ""}};
  auto back = ParseDSN(FormatDSN(cfg).value());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, cfg);

  // Host and port are not written for a unix socket. The Configs are still equal because both keep
  // the defaults, so setting either field here would break the comparison.
  Config socket;
  socket.net = "unix";
  socket.socket = "/run/mysqld/mysqld.sock";
  socket.db = "d";
  auto back_socket = ParseDSN(FormatDSN(socket).value());
  ASSERT_TRUE(back_socket.has_value());
  EXPECT_EQ(*back_socket, socket);
}

// Pins the exact text, including the order of the parameters, which the tests that only read back
// cannot see.
TEST(FormatDSN, WritesTheFamiliarForm) {
  Config cfg;
  cfg.user = "app";
  cfg.password = "secret";
  cfg.host = "10.0.0.5";
  cfg.port = 4000;
  cfg.db = "memories";
  cfg.parse_time = true;
  cfg.tls = TLSMode::kVerify;
  EXPECT_EQ(FormatDSN(cfg).value(), "app:secret@tcp(10.0.0.5:4000)/memories?parseTime=true&tls=true");
  // Credentials as they are, what follows escaped.
  cfg.password = "p@ss%41 (x)";
  // The space becomes "%20" here but stays a space in the password, and the password's "%41" is
  // not turned into "%2541".
  cfg.db = "mem ories";
  EXPECT_EQ(FormatDSN(cfg).value(),
            "app:p@ss%41 (x)@tcp(10.0.0.5:4000)/mem%20ories?parseTime=true&tls=true");
}

}  // namespace
}  // namespace ovrin::sql::mysql
