// Verified TLS to a MySQL-protocol server: the certificate must chain to a
// trusted authority (SSL_CERT_FILE, when set, names the only one trusted)
// and be issued for the host name dialled.

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/platform/sql/database.hpp"
#include "internal/platform/sql/mysql/driver.hpp"
#include "tests/support/tls_mariadb.hpp"

namespace ovrin::sql::mysql {
namespace {

using namespace std::chrono_literals;

TEST(MySQLTLS, TrustsTheConfiguredAuthorityForTheNameDialledOnly) {
  // The certificate names 127.0.0.1 only.
  testing::TLSMariaDB server({"127.0.0.1"});
  ASSERT_TRUE(server.Running());
  const std::string ca = server.Coordinates().ca_file;
  const std::string plain = server.DSN().substr(0, server.DSN().find("&tls=true"));
  struct Case {
    std::string name;
    std::string ca_env;  // empty: unset, the system bundle
    std::string dsn;
    std::string refusal;  // a fragment of the error; empty: connects
  };
  const std::vector<Case> cases = {
      {"trusted authority, certified name", ca, server.DSN(), ""},
      {"another name for the same server", ca, server.DSN("localhost"), "Validation of SSL server certificate failed"},
      {"system bundle only", "", server.DSN(), "self-signed certificate"},
      {"a bundle without the authority", "/etc/ssl/certs/ca-certificates.crt", server.DSN(), "self-signed certificate"},
      {"a bundle that cannot be read", "/nonexistent/ca.pem", server.DSN(), "certificate verify failed"},
      // The server refuses logins over plain TCP as "access denied".
      {"no TLS at all", ca, plain, "1045"},
  };
  // No other thread of this process reads the environment meanwhile.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ca_env.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", c.ca_env.c_str(), 1);
    }
    auto db = Database::Open(NewDriver(), c.dsn);
    auto st = db->Ping(ctx::WithTimeout(ctx::Context::Background(), 60s).context);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.refusal), std::string::npos) << st.error().Message();
    }
    (void)db->Close();
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace ovrin::sql::mysql
